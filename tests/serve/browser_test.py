"""The live view in a real browser: headless Chromium opens the page that
krocap --serve carries and the test asks the page itself what it shows."""

import decimal
import glob
import json
import os
import signal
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
const img = document.querySelector('[data-camera="0"] img.live');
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
const img = document.querySelector('[data-camera="0"] img.live');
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


# One panel's cells: its figures and its format, as the page shows them.
PANEL_CELLS = """(n => {
  const panel = document.querySelector('[data-camera="' + n + '"]');
  const cells = {};
  for (const c of panel.querySelectorAll('td[data-key]')) cells[c.dataset.key] = c.textContent;
  for (const c of panel.querySelectorAll('td[data-format]')) cells['format.' + c.dataset.format] = c.textContent;
  cells.health = panel.querySelector('.health').textContent;
  return cells;
})"""


def fixed(value, places):
    """JavaScript's toFixed: the nearer decimal, the larger one on a tie."""
    return str(decimal.Decimal(value).quantize(decimal.Decimal(1).scaleb(-places), decimal.ROUND_HALF_UP))


def expected_cells(s):
    """What a panel shows of one camera's /state object, as the page states it."""
    granted = s["granted_fps"] if s["granted_fps"] > 0 else s["requested_fps"]
    driver = s["driver_format"]
    health = s["health"]["state"].replace("no_signal", "no signal")
    return {
        "frames": str(s["frames"]),
        "measured_fps": fixed(s["measured_fps"], 2),
        "granted_fps": fixed(granted, 2),
        "jitter_us": fixed(s["jitter_us"], 0),
        "late_frames": str(s["late_frames"]),
        "drops": str(s["drops"]) + (" (%s)" % s["drops_from"] if s["drops_from"] not in ("", "none") else ""),
        "held": str(s["held"]),
        "refused": str(s["refused"]),
        "error_posts": str(len(s["error_posts"])),
        "buffer_waits": str(s["buffer_waits"]),
        "cpu_us_per_frame": fixed(s["cpu_ns_per_frame"] / 1000, 1),
        "format.fourcc": driver["fourcc"],
        "format.size": "%dx%d" % (driver["width"], driver["height"]),
        "format.planes": str(driver["planes"]),
        "format.bytesperline": ", ".join(str(b) for b in driver["bytesperline"]),
        "format.buffers": str(s["buffers"]),
        "format.io": s["io"],
        "health": health + (": " + s["health"]["reason"] if s["health"]["reason"] else ""),
    }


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
            lambda d: d.execute_script("return window.krocap && window.krocap.state && window.krocap.panels[0] && "
                                       "window.krocap.panels[0].plotData"))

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
        plot = self.wait_for("const p = window.krocap.panels[0].plotData; return p && p.points.length >= 30 ? p : null",
                             15)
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
        cells, page_state = self.driver.execute_script(
            "return [" + PANEL_CELLS + "(0), window.krocap.state];")
        fetched = self.krocap.state()
        self.assertEqual(cells, expected_cells(page_state))
        # And what the page holds is /state a moment earlier: the same object.
        self.assertEqual(sorted(page_state), sorted(fetched))
        for key in ("device", "format", "width", "height", "fps_n", "fps_d", "plugin", "buffers"):
            self.assertEqual(page_state[key], fetched[key], key)
        self.assertLessEqual(page_state["frames"], fetched["frames"])
        self.assertLess(fetched["frames"] - page_state["frames"], 60, "the page's figures lag /state by 2 s")
        self.assertGreater(page_state["frames"], 0)
        self.assertEqual(fetched["health"]["state"], "streaming")
        # Without the ISP the status block says so instead of rows of -1.
        self.assertEqual(self.driver.execute_script(
            "return document.querySelector('[data-camera=\"0\"] .isp').textContent"), "no ISP status")

    def test_png_button_saves_the_frame_in_the_cameras_colours(self):
        self.driver.find_element(By.CSS_SELECTOR, '[data-camera="0"] button.save').click()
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


class ThreeCamerasInBrowser(unittest.TestCase):
    """Three cameras of different formats and sizes, one dropping frames, one
    frozen, one unplugged after a while: a panel each, with its own figures
    and state; a camera that stops says why; the page says when krocap ends."""

    UNPLUG_AFTER = 150   # frames: 5 s at 30 fps

    def test_a_panel_per_camera_then_a_stop_then_the_end(self):
        work = tempfile.mkdtemp(prefix="krocap-browser-")
        cameras = ("-d", "0,sim=pattern=moving", "-d", "1,format=NV12,width=1280,height=720,sim=drop_every=7",
                   "-d", "2,format=YUYV,width=320,height=240,sim=frozen=1",
                   "-d", "3,width=160,height=120,sim=unplug_after=%d" % self.UNPLUG_AFTER)
        with servelib.Krocap(*cameras) as krocap:
            driver = browser(work, os.path.join(work, "profile"))
            try:
                driver.set_window_size(1280, 900)
                driver.set_page_load_timeout(20)
                driver.get(krocap.url + "/")
                WebDriverWait(driver, 20).until(lambda d: d.execute_script("""
                    const p = window.krocap.panels;
                    return p.length === 4 && p.every(x => x && x.plotData && x.luma && x.img.naturalWidth > 0);"""))
                sizes = driver.execute_script(
                    "return window.krocap.panels.map(p => [p.img.naturalWidth, p.img.naturalHeight])")
                self.assertEqual(sizes, [[640, 480], [1280, 720], [320, 240], [160, 120]])
                # Never wider than the page: no horizontal scrollbar at 1280x900.
                widths = driver.execute_script("return [document.documentElement.scrollWidth, "
                                               "document.documentElement.clientWidth, window.innerWidth]")
                self.assertLessEqual(widths[0], widths[1], widths)
                # Each panel shows its own camera's figures, those of the
                # /state the page last had.
                time.sleep(1)
                shown = driver.execute_script("return [[0, 1, 2, 3].map(" + PANEL_CELLS +
                                              "), window.krocap.state];")
                cells, page_state = shown
                for n in range(4):
                    self.assertEqual(cells[n], expected_cells(page_state["cameras"][n]), "camera %d" % n)
                dropping = page_state["cameras"][1]
                self.assertGreater(dropping["drops"], 0)
                self.assertEqual(page_state["cameras"][0]["drops"], 0)
                self.assertTrue(cells[1]["drops"].startswith(str(dropping["drops"])))
                # The frozen camera: "frozen" once ten frames in a row carried
                # the same picture, on the page as in /state.
                frozen = WebDriverWait(driver, 15).until(lambda d: d.execute_script("""
                    const p = window.krocap.panels[2];
                    return p.health && p.health.state === 'frozen' ?
                        p.panel.querySelector('.health').textContent : null;"""))
                self.assertTrue(frozen.startswith("frozen"), frozen)
                self.assertEqual(krocap.state()["cameras"][2]["health"]["state"], "frozen")
                # Each panel's input as the node reported it before start.
                inputs = driver.execute_script(
                    "return window.krocap.panels.map(p => p.input.textContent)")
                for n, text in enumerate(inputs):
                    reported = page_state["cameras"][n]["input_status"]
                    self.assertIn(reported["input"], text)
                    self.assertIn(reported["signal"], text)
                # The luma histogram: the frozen camera's bars and the others'.
                luma = driver.execute_script("return window.krocap.panels.map(p => p.luma)")
                for bins in luma:
                    self.assertGreater(sum(1 for b in bins if b > 0), 3, bins)
                if SCREENSHOT:
                    driver.save_screenshot(SCREENSHOT.replace(".png", "-cameras.png"))
                errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
                self.assertEqual(errors, [])

                # The unplugged camera stops: its panel says why, keeps its
                # picture; the others go on.
                stopped = WebDriverWait(driver, 30).until(lambda d: d.execute_script("""
                    const p = window.krocap.panels[3];
                    return p.health && p.health.state === 'stopped' ?
                        [p.panel.querySelector('.health').textContent, p.img.naturalWidth,
                         window.krocap.panels.slice(0, 3).map(x => x.health.state)] : null;"""))
                self.assertEqual(stopped[0], "stopped: capture failed")
                self.assertEqual(stopped[1], 160)
                self.assertNotIn("stopped", stopped[2])
                health = krocap.state()["cameras"][3]["health"]
                self.assertEqual((health["state"], health["reason"]), ("stopped", "capture failed"))

                # krocap ends: the page says so, with the reason of the run.
                summary_holder = {}
                krocap.proc.send_signal(signal.SIGTERM)
                summary_holder["out"] = krocap.proc.communicate(timeout=60)[0]
                said = WebDriverWait(driver, 10).until(lambda d: d.execute_script(
                    "return window.krocap.ended ? document.getElementById('ended').textContent : null"))
                summary = json.loads(summary_holder["out"])
                self.assertEqual(said, "krocap ended: " + summary["exit_reason"])
                # The first camera to fail gives the run's reason: the frozen one.
                self.assertEqual(summary["exit_reason"], "picture failed")
                # The page's last /state is the run's end: every panel stopped.
                last = driver.execute_script("return window.krocap.panels.map(p => p.health.state)")
                self.assertEqual(last, ["stopped"] * 4)
            finally:
                driver.quit()
                shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
