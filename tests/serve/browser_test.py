"""The live view in a real browser: headless Chromium opens the page that
krocap --serve carries and the test asks the page itself what it shows."""

import decimal
import glob
import os
import shutil
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import servelib

SCREENSHOT = os.environ.get("KROCAP_SCREENSHOT")   # where to leave a picture of the page, if anywhere

# A hash of the live picture as the page draws it at this moment.
PICTURE_HASH = """
const img = document.getElementById('live');
if (!img.complete || img.naturalWidth === 0) return null;
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
let h = 0;
for (let i = 0; i < d.length; i += 4 * 97) h = (h * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) >>> 0;
return [c.width, c.height, h];
"""


# The colours at the bar centres (half way down) of the live picture as the page draws it.
PICTURE_BARS = """
const img = document.getElementById('live');
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const bars = [];
for (let b = 0; b < 8; b++) {
  const d = g.getImageData(Math.floor((2 * b + 1) * c.width / 16), Math.floor(c.height / 2), 1, 1).data;
  bars.push([d[0], d[1], d[2]]);
}
return bars;
"""


def browser(download_dir, profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile_dir, "--window-size=1280,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {"download.default_directory": download_dir,
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    return driver


class LiveViewInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="krocap-browser-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        cls.krocap = servelib.Krocap("--sim", "pattern=moving")
        cls.driver = browser(cls.downloads, os.path.join(cls.work, "profile"))
        cls.driver.set_page_load_timeout(20)
        # The multipart stream never ends loading: do not wait for it.
        cls.driver.get(cls.krocap.url + "/")
        WebDriverWait(cls.driver, 20).until(
            lambda d: d.execute_script("return window.krocap && window.krocap.state && window.krocap.plot"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.krocap.finish()
        shutil.rmtree(cls.work, ignore_errors=True)

    def wait_for(self, script, timeout=10):
        return WebDriverWait(self.driver, timeout).until(lambda d: d.execute_script(script))

    def test_picture_changes(self):
        first = self.wait_for(PICTURE_HASH)
        time.sleep(0.6)
        second = self.wait_for(PICTURE_HASH)
        self.assertEqual(first[:2], [640, 480])
        self.assertNotEqual(first[2], second[2], "the live picture did not change in 0.6 s")
        # In the camera's colours: full black and white, not the limited
        # range of its Y'CbCr taken for a JPEG's full one.
        bars = self.driver.execute_script(PICTURE_BARS)
        rows = {240: [None] * 640}
        for b, colour in enumerate(bars):
            rows[240][(2 * b + 1) * 40] = tuple(colour)
        self.assertIsNotNone(servelib.bar_shift(rows, 640, 480, servelib.bar_colours(), tolerance=10), bars)

    def test_plot_shows_intervals_around_the_granted_one(self):
        # Wait for a plot of more than a second of frames.
        plot = self.wait_for("const p = window.krocap.plot; return p && p.points.length >= 30 ? p : null", 15)
        granted = plot["granted_us"]
        self.assertAlmostEqual(granted, 1e6 / 30, delta=1)
        # The intervals lie around the granted one (a busy machine delays a
        # frame now and then, and the next one comes early).
        intervals = sorted(p["us"] for p in plot["points"])
        self.assertAlmostEqual(intervals[len(intervals) // 2], granted, delta=0.05 * granted)
        near = [p for p in plot["points"] if abs(p["us"] - granted) < 0.2 * granted]
        self.assertGreaterEqual(len(near), 0.7 * len(plot["points"]), plot["points"][:10])
        # Drawn where the granted interval's line is, within a few pixels.
        self.assertTrue(all(abs(p["y"] - plot["granted_y"]) < 20 for p in near))

    def test_figures_are_the_state(self):
        shown = self.driver.execute_script("""
            const cells = {};
            for (const c of document.querySelectorAll('#figures td[data-key]')) cells[c.dataset.key] = c.textContent;
            return [cells, window.krocap.state];""")
        cells, page_state = shown
        fetched = self.krocap.state()
        # The page shows what /state said, formatted as stated on the page
        # (toFixed: the nearer decimal, the larger one on a tie).
        def fixed(value, places):
            return str(decimal.Decimal(value).quantize(decimal.Decimal(1).scaleb(-places), decimal.ROUND_HALF_UP))
        expected = {
            "frames": str(page_state["frames"]),
            "measured_fps": fixed(page_state["measured_fps"], 2),
            "granted_fps": fixed(page_state.get("granted_fps", page_state["requested_fps"]), 2),
            "jitter_us": fixed(page_state["jitter_us"], 0),
            "late_frames": str(page_state["late_frames"]),
            "stall_releases": str(page_state["stall_releases"]),
            "held": str(page_state["held"]),
            "error_posts": str(len(page_state["error_posts"])),
            "cpu_us_per_frame": fixed(page_state["cpu_ns_per_frame"] / 1000, 1),
        }
        self.assertEqual(cells, expected)
        # And what the page holds is /state a moment earlier: the same object.
        self.assertEqual(sorted(page_state), sorted(fetched))
        for key in ("device", "format", "width", "height", "fps_n", "fps_d", "plugin", "buffers"):
            self.assertEqual(page_state[key], fetched[key], key)
        self.assertLessEqual(page_state["frames"], fetched["frames"])
        self.assertLess(fetched["frames"] - page_state["frames"], 60, "the page's figures lag /state by 2 s")
        self.assertGreater(page_state["frames"], 0)

    def test_png_button_saves_the_frame_in_the_cameras_colours(self):
        self.driver.find_element(By.ID, "save").click()
        deadline = time.time() + 15
        files = []
        while time.time() < deadline and not files:
            files = [f for f in glob.glob(os.path.join(self.downloads, "*.png"))]
            time.sleep(0.1)
        self.assertTrue(files, "no PNG was saved")
        time.sleep(0.2)
        with open(files[0], "rb") as f:
            width, height, rows = servelib.decode_png(f.read())
        self.assertEqual((width, height), (640, 480))
        self.assertIsNotNone(servelib.bar_shift(rows, width, height, servelib.bar_colours()),
                             "bar centres %s" % [rows[240][(2 * b + 1) * 40] for b in range(8)])

    def test_zz_console_has_no_errors(self):
        # Last (by name): after the other cases have used the page.
        if SCREENSHOT:
            self.driver.save_screenshot(SCREENSHOT)
        errors = [e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        self.assertEqual(errors, [])


class TwoCamerasInBrowser(unittest.TestCase):
    """With two cameras the page shows both pictures, the first one's figures."""

    def test_page_shows_each_camera(self):
        work = tempfile.mkdtemp(prefix="krocap-browser-")
        with servelib.Krocap("-d", "0,sim=pattern=moving", "-d", "1") as krocap:
            driver = browser(work, os.path.join(work, "profile"))
            try:
                driver.set_page_load_timeout(20)
                driver.get(krocap.url + "/")
                second = WebDriverWait(driver, 20).until(lambda d: d.execute_script("""
                    const img = document.querySelector('#others img');
                    return img && img.complete && img.naturalWidth > 0 ?
                        [img.getAttribute('src'), img.naturalWidth, img.naturalHeight] : null;"""))
                self.assertEqual(second, ["/camera/1/stream", 640, 480])
                self.assertEqual(driver.execute_script("return document.querySelectorAll('img').length"), 2)
                shown = driver.execute_script("""
                    return [document.querySelector('#figures td[data-key=frames]').textContent,
                            window.krocap.state.cameras[0].frames, document.getElementById('where').textContent];""")
                self.assertEqual(shown[0], str(shown[1]), "the figures are camera 0's")
                self.assertIn("/dev/video0", shown[2])
                # The plot is camera 0's intervals against its granted one.
                plot = WebDriverWait(driver, 20).until(lambda d: d.execute_script(
                    "const p = window.krocap.plot; return p && p.points.length >= 10 ? p : null"))
                self.assertAlmostEqual(plot["granted_us"], 1e6 / 30, delta=1)
                near = [p for p in plot["points"] if abs(p["us"] - plot["granted_us"]) < 0.2 * plot["granted_us"]]
                self.assertGreaterEqual(len(near), 0.7 * len(plot["points"]), plot["points"][:10])
                if SCREENSHOT:
                    driver.save_screenshot(SCREENSHOT.replace(".png", "-cameras.png"))
                errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
                self.assertEqual(errors, [])
            finally:
                driver.quit()
                krocap.finish()
                shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
