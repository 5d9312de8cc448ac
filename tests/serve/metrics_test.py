"""/metrics in the Prometheus text format, read by the Prometheus client's
own parser: every family typed and described, each camera's samples
labelled, and every value the one /state gives within the frames that came
between the two answers."""

import json
import signal
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

import servelib

CAMERAS = ("-d", "0,sim=pattern=moving", "-d", "1,format=NV12,width=1280,height=720,sim=drop_every=7",
           "-d", "2,width=320,height=240,sim=unplug_after=30")

# Family (as the parser names it), its type, and what /state says of it.
COUNTERS = {
    "krocap_frames": lambda s: s["frames"],
    "krocap_drops": lambda s: s["drops"],
    "krocap_late_frames": lambda s: s["late_frames"],
    "krocap_refused_frames": lambda s: s["refused"],
    "krocap_error_posts": lambda s: len(s["error_posts"]),
    "krocap_buffer_waits": lambda s: s["buffer_waits"],
}
GAUGES = {
    "krocap_measured_fps": lambda s: s["measured_fps"],
    "krocap_granted_fps": lambda s: s["granted_fps"],
    "krocap_held_buffers": lambda s: s["held"],
    "krocap_cpu_seconds_per_frame": lambda s: s["cpu_ns_per_frame"] / 1e9,
}


def between(value, a, b, slack=0.0):
    lo, hi = min(a, b), max(a, b)
    return lo - slack <= value <= hi + slack


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.krocap = servelib.Krocap(*CAMERAS)
        # The unplugged camera has stopped, the others stream.
        assert servelib.wait_until(
            lambda: cls.krocap.state()["cameras"][2]["health"]["state"] == "stopped", 20)
        servelib.wait_until(lambda: cls.krocap.state()["cameras"][1]["drops"] >= 3, 10)
        cls.before = cls.krocap.state()["cameras"]
        cls.asked_at = time.monotonic()   # CLOCK_MONOTONIC, krocap's clock of health
        status, cls.headers, body = cls.krocap.get("/metrics")
        cls.after = cls.krocap.state()["cameras"]
        cls.text = body.decode()
        cls.families = {f.name: f for f in text_string_to_metric_families(cls.text)}

    @classmethod
    def tearDownClass(cls):
        # The unplugged camera's failure is the run's: exit status 1.
        cls.krocap.proc.send_signal(signal.SIGTERM)
        out, _ = cls.krocap.proc.communicate(timeout=60)
        assert cls.krocap.proc.returncode == 1, cls.krocap.proc.returncode
        assert json.loads(out)["exit_reason"] == "capture failed"

    def samples(self, family, name=None):
        """{camera: sample} of a family's samples named `name`."""
        f = self.families[family]
        return {int(s.labels["camera"]): s for s in f.samples if s.name == (name or family)}

    def test_content_type_and_every_line_typed_and_described(self):
        self.assertEqual(self.headers["Content-Type"].split(";")[0:2], ["text/plain", " version=0.0.4"])
        helped = {line.split()[2] for line in self.text.splitlines() if line.startswith("# HELP ")}
        typed = {line.split()[2]: line.split()[3] for line in self.text.splitlines() if line.startswith("# TYPE ")}
        self.assertEqual(helped, set(typed))
        for name in COUNTERS:
            self.assertEqual(typed[name + "_total"], "counter", name)
            self.assertEqual(self.families[name].type, "counter")
        for name in GAUGES:
            self.assertEqual(typed[name], "gauge", name)
        self.assertEqual(typed["krocap_frame_interval_seconds"], "summary")
        self.assertEqual(typed["krocap_camera_health"], "gauge")
        self.assertEqual(typed["krocap_last_frame_age_seconds"], "gauge")

    def test_labels_name_each_camera(self):
        for n, sample in self.samples("krocap_frames", "krocap_frames_total").items():
            self.assertEqual(sample.labels, {"camera": str(n), "device": self.after[n]["device"],
                                             "format": self.after[n]["format"]})
        self.assertEqual(sorted(self.samples("krocap_frames", "krocap_frames_total")), [0, 1, 2])

    def test_counters_and_gauges_are_the_states(self):
        for family, of in COUNTERS.items():
            for n, sample in self.samples(family, family + "_total").items():
                self.assertTrue(between(sample.value, of(self.before[n]), of(self.after[n])),
                                "%s camera %d: %s not within /state's %s..%s" %
                                (family, n, sample.value, of(self.before[n]), of(self.after[n])))
        self.assertGreater(self.samples("krocap_drops", "krocap_drops_total")[1].value, 0)
        for family, of in GAUGES.items():
            for n, sample in self.samples(family).items():
                # A rate or a CPU figure moves by about one frame's worth
                # between two answers.
                slack = 0.02 * max(abs(of(self.after[n])), 1e-9) if family != "krocap_held_buffers" else 0
                self.assertTrue(between(sample.value, of(self.before[n]), of(self.after[n]), slack),
                                "%s camera %d: %s not within /state's %s..%s" %
                                (family, n, sample.value, of(self.before[n]), of(self.after[n])))

    def test_interval_summary_is_the_states_percentiles(self):
        for n in range(3):
            quantiles = {s.labels["quantile"]: s.value for s in self.families["krocap_frame_interval_seconds"].samples
                         if s.name == "krocap_frame_interval_seconds" and s.labels["camera"] == str(n)}
            for q, key in (("0.5", "p50_interval_us"), ("0.99", "p99_interval_us")):
                self.assertIn(quantiles[q] * 1e6, {self.before[n][key], self.after[n][key]}, (n, q))
            count = self.samples("krocap_frame_interval_seconds", "krocap_frame_interval_seconds_count")[n].value
            self.assertTrue(between(count, self.before[n]["frames"] - 1, self.after[n]["frames"] - 1))

    def test_health_is_one_state_per_camera_the_states_own(self):
        for n in range(3):
            states = {s.labels["state"]: s.value for s in self.families["krocap_camera_health"].samples
                      if s.labels["camera"] == str(n)}
            self.assertEqual(sorted(states), sorted(["streaming", "stalled", "frozen", "black", "no_signal",
                                                     "stopped"]))
            self.assertEqual(sum(states.values()), 1)
            on = [state for state, value in states.items() if value == 1][0]
            self.assertIn(on, {self.before[n]["health"]["state"], self.after[n]["health"]["state"]})
        self.assertEqual(self.after[2]["health"]["reason"], "capture failed")

    def test_last_frame_age(self):
        ages = self.samples("krocap_last_frame_age_seconds")
        # A streaming camera's newest frame is a frame interval old, give or
        # take the coarse clock; the stopped one's is at least the time
        # since it stopped.
        for n in (0, 1):
            self.assertLess(ages[n].value, 0.25, n)
            self.assertGreaterEqual(ages[n].value, 0)
        stopped_s = self.before[2]["health"]["since_us"] / 1e6
        self.assertGreaterEqual(ages[2].value, self.asked_at - stopped_s)


if __name__ == "__main__":
    unittest.main(verbosity=2)
