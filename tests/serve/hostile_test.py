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
            ("1 MB header line", b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + b"\r\n\r\n", {400, 431, None}),
            ("1 MB request line", b"GET /" + big + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, 414, None}),
            ("1 MB of short headers", b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             b"".join(b"X-%d: %s\r\n" % (i, b"y" * 90) for i in range(MB // 100)) + b"\r\n", {400, 431, None}),
            # Few bytes, many lines: the bound is on the whole header block.
            ("2000 tiny headers", b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: 1\r\n" * 2000 + b"\r\n", {400, 431}),
            ("request line without a version", b"GET /state\r\n\r\n", {400, None}),
            ("not HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64, {400, None}),
            (".. in the path", b"GET /../../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, 404}),
            (".. after a route", b"GET /state/../snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, 404}),
            ("escaped ..", b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, 404}),
            ("unknown path", b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404}),
            ("a write", b"POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", {400, 404, 405, 413}),
            ("a delete", b"DELETE /snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, 404, 405}),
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

    def test_client_sending_a_byte_at_a_time_is_closed(self):
        # A byte every half second keeps any idle timer content; the whole
        # request must still come within a bounded time, and meanwhile the
        # server answers others as soon as ever.
        threads = self.krocap.threads()
        s = socket.create_connection(("127.0.0.1", self.krocap.port))
        s.setblocking(False)
        started = time.time()
        closed_after, answered_in = None, []
        request = b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Slow: " + b"y" * 100
        for i, byte in enumerate(request):
            try:
                s.send(bytes([byte]))
                if s.recv(4096) == b"":
                    closed_after = time.time() - started
                    break
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                closed_after = time.time() - started
                break
            if i % 4 == 0:
                asked = time.time()
                self.assertEqual(self.krocap.get("/state", timeout=5)[0], 200)
                answered_in.append(time.time() - asked)
            time.sleep(max(0, started + 0.5 * (i + 1) - time.time()))
            if time.time() - started > 12:
                break
        s.close()
        self.assertIsNotNone(closed_after, "a client sending a byte every 0.5 s was never closed")
        print("a client sending a byte every 0.5 s was closed after %.1f s; others answered within %.3f s"
              % (closed_after, max(answered_in)))
        self.assertLess(closed_after, 6)
        self.assertLess(max(answered_in), 1.0)
        self.assertEqual(self.krocap.threads(), threads, "a slow client took a thread")
        self.descriptors_back()

    def test_idle_connections_do_not_shut_out_others(self):
        threads = self.krocap.threads()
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
        # They hold no thread of krocap's.
        self.assertEqual(self.krocap.threads(), threads)
        # Every idle connection is closed by the server, within its bound on
        # the time a request may take to come.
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
