"""Hostile requests to krocap --serve while it captures at 30 fps: each is
answered or closed, the server lets its descriptors go again, and the
capture does not notice (no late frame, the rate as requested)."""

import os
import resource
import select
import socket
import time
import unittest

import servelib
from servelib import wait_until

FPS = 30
MB = 1 << 20
INSTRUMENTED = os.environ.get("KROCAP_INSTRUMENTED") == "1"


class HostileRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        cls.krocap = servelib.Krocap("--sim", "pattern=moving", fps=FPS)
        # Settled: the first frames came and one request was served.
        wait_until(lambda: cls.krocap.state()["frames"] > 10, 10)
        cls.baseline = cls.krocap.descriptors()

    @classmethod
    def tearDownClass(cls):
        summary = cls.krocap.finish()
        # The capture did not notice anything of what the cases did: the
        # rate as requested, no stall (a busy machine may delay one frame a
        # little, never by several intervals). Not judged under a sanitizer.
        if not INSTRUMENTED:
            assert summary["measured_fps"] >= 0.999 * FPS, summary
            assert summary["max_interval_us"] < 4 * 1e6 / FPS, summary
        assert summary["exit_reason"] == "interrupted", summary

    def descriptors_back(self):
        self.assertTrue(wait_until(lambda: self.krocap.descriptors() <= self.baseline, 10),
                        "descriptors %d, before %d" % (self.krocap.descriptors(), self.baseline))

    def test_bad_requests_are_answered_or_closed(self):
        big = b"x" * MB
        cases = [
            # what, request, statuses that are a fitting answer (None: closed without one)
            ("1 MB header line", b"GET /state HTTP/1.1\r\nHost: a\r\nX-Big: " + big + b"\r\n\r\n", {400, 431, None}),
            ("1 MB request line", b"GET /" + big + b" HTTP/1.1\r\nHost: a\r\n\r\n", {400, 414, None}),
            ("1 MB of short headers", b"GET /state HTTP/1.1\r\nHost: a\r\n" +
             b"".join(b"X-%d: %s\r\n" % (i, b"y" * 90) for i in range(MB // 100)) + b"\r\n", {200, 400, 431, None}),
            ("request line without a version", b"GET /state\r\n\r\n", {400, None}),
            ("not HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64, {400, None}),
            (".. in the path", b"GET /../../../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", {400, 404}),
            (".. after a route", b"GET /state/../snapshot HTTP/1.1\r\nHost: a\r\n\r\n", {400, 404}),
            ("escaped ..", b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", {400, 404}),
            ("unknown path", b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", {404}),
            ("a write", b"POST /state HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", {400, 404, 405, 413}),
            ("a delete", b"DELETE /snapshot HTTP/1.1\r\nHost: a\r\n\r\n", {400, 404, 405}),
        ]
        for what, request, fitting in cases:
            with self.subTest(what):
                started = time.time()
                response = servelib.raw_request(self.krocap.port, request, read_timeout=8)
                status = servelib.status_of(response)
                self.assertIn(status, fitting, response[:200])
                self.assertLess(time.time() - started, 6, "answered or closed only after a long wait")
                self.assertNotIn(b"root:", response)
        self.descriptors_back()

    def test_slow_client_is_closed(self):
        # Half a request line, then nothing: the read times out.
        s = socket.create_connection(("127.0.0.1", self.krocap.port))
        s.sendall(b"GET /sta")
        started = time.time()
        s.settimeout(10)
        self.assertEqual(s.recv(4096)[:0], b"")   # answered (400/408) or closed, within the limit
        while s.recv(4096):
            pass
        self.assertLess(time.time() - started, 5)
        s.close()
        self.descriptors_back()

    def test_idle_connections_do_not_shut_out_others(self):
        idle = []
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.krocap.port))
            idle.append(s)
        time.sleep(0.5)
        # A request arriving now is answered, soon.
        started = time.time()
        status, _, body = self.krocap.get("/state", timeout=10)
        self.assertEqual(status, 200)
        self.assertLess(time.time() - started, 3)
        self.assertGreater(self.krocap.threads(), 0)
        # Every idle connection is closed by the server: each costs a
        # thread its second of keep-alive, 64 threads at a time.
        open_ = set(idle)
        deadline = time.time() + 40
        while open_ and time.time() < deadline:
            readable, _, _ = select.select(list(open_)[:500], [], [], 0.5)
            for s in readable:
                try:
                    data = s.recv(4096)
                except (ConnectionResetError, BlockingIOError):
                    data = b""
                if not data:
                    open_.discard(s)
        closed_in = time.time() - started
        for s in idle:
            s.close()
        self.assertEqual(len(open_), 0, "%d idle connections still open after %.0f s" % (len(open_), closed_in))
        print("1000 idle connections closed by krocap within %.1f s" % closed_in)
        self.descriptors_back()


if __name__ == "__main__":
    unittest.main(verbosity=2)
