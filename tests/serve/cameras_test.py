"""The live view of a run with two cameras: /state lists both as --json
does, and each camera's picture, snapshot and records are its own under
/camera/N/ (the unprefixed routes are the first camera's)."""

import re
import socket
import time
import unittest
import urllib.error

import servelib
from servelib import wait_until


SIZES = {0: (640, 480), 1: (320, 240)}


def stream_parts(port, path, count, timeout=10):
    """The first `count` JPEG parts of a multipart stream."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data, parts = b"", []
    deadline = time.time() + timeout
    while len(parts) < count and time.time() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        while True:
            m = re.search(rb"--krocapframe\r\nContent-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n", data)
            if not m or len(data) < m.end() + int(m.group(1)):
                break
            parts.append(data[m.end():m.end() + int(m.group(1))])
            data = data[m.end() + int(m.group(1)):]
    s.close()
    return parts


class TwoCameras(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Camera 0's bars move, camera 1's stand still, and camera 1 is
        # smaller: the moving bars come back to where they started every
        # eighth step, and a picture of camera 0 there must still differ
        # from every picture of camera 1.
        cls.krocap = servelib.Krocap("-d", "0,sim=pattern=moving", "-d", "1,width=320,height=240")
        wait_until(lambda: all(c["frames"] > 10 for c in cls.krocap.state()["cameras"]), 10)

    @classmethod
    def tearDownClass(cls):
        summary = cls.krocap.finish()
        assert len(summary["cameras"]) == 2, summary

    def png(self, path):
        status, headers, body = self.krocap.get(path)
        self.assertEqual((status, headers.get_content_type()), (200, "image/png"))
        return servelib.decode_png(body)

    def test_state_lists_every_camera(self):
        first = self.krocap.state()
        time.sleep(0.5)
        second = self.krocap.state()
        self.assertEqual([c["device"] for c in second["cameras"]], ["/dev/video0", "/dev/video1"])
        for a, b in zip(first["cameras"], second["cameras"]):
            self.assertGreater(b["frames"], a["frames"], "each camera's count goes on")
        self.assertEqual(second["frames"], sum(c["frames"] for c in second["cameras"]))

    def test_each_camera_has_its_own_picture(self):
        colours = servelib.bar_colours()
        shifts = {0: set(), 1: set()}
        # At least three pictures of each, and more while camera 0's bars
        # have not moved yet: a slow build on a busy machine may encode
        # fewer pictures than the view's rate in a second or two.
        deadline = time.monotonic() + 15
        samples = 0
        while samples < 3 or (len(shifts[0]) < 2 and time.monotonic() < deadline):
            for n in (0, 1):
                width, height, rows = self.png("/camera/%d/snapshot.png" % n)
                self.assertEqual((width, height), SIZES[n])
                shifts[n].add(servelib.bar_shift(rows, width, height, colours))
            samples += 1
            time.sleep(0.4)
        self.assertNotIn(None, shifts[0] | shifts[1], shifts)
        self.assertGreater(len(shifts[0]), 1, "camera 0's bars move")
        self.assertEqual(shifts[1], {0}, "camera 1's bars stand still")
        # The plain routes are camera 0's.
        width, height, rows = self.png("/snapshot.png")
        self.assertIsNotNone(servelib.bar_shift(rows, width, height, colours))
        # Each stream is its camera's: no picture of one is the other's.
        still = stream_parts(self.krocap.port, "/camera/1/stream", 3)
        moving = stream_parts(self.krocap.port, "/camera/0/stream", 3)
        self.assertEqual((len(still), len(moving)), (3, 3))
        self.assertEqual(set(still) & set(moving), set())

    def test_each_camera_has_its_own_records(self):
        for n in (0, 1):
            status, headers, body = self.krocap.get("/camera/%d/frames.csv" % n)
            self.assertEqual((status, headers.get_content_type()), (200, "text/csv"))
            lines = body.decode().strip().split("\n")
            self.assertTrue(lines[0].startswith("index,"))
            self.assertGreater(len(lines), 10)

    def test_a_camera_that_is_not_there_is_not_found(self):
        for path in ("/camera/2/snapshot", "/camera/x/stream", "/camera/1/state", "/camera//snapshot"):
            with self.subTest(path):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    self.krocap.get(path)
                self.assertEqual(caught.exception.code, 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
