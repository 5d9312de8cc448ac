"""Who may read the live view, and what a request may carry.

A view bound to loopback answers only requests that name it by a loopback
name (so a web page the engineer opens cannot read the camera through a
name that rebinds to 127.0.0.1); a view bound to another address answers
the names given with --serve-host and the address itself, and says at
start that it is reachable without authentication. A request body on a
route that takes none, a NUL in the path and an overlong query line are
refused as soon as the headers are in. The capture goes on at its rate
meanwhile, and descriptors and threads come back to their count."""

import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import servelib
from servelib import wait_until

FPS = 30
INSTRUMENTED = os.environ.get("KROCAP_INSTRUMENTED") == "1"
REFUSED_NAME = {400, 421}


def request(port, host, path="/state", extra=b"", family=socket.AF_INET, address="127.0.0.1"):
    """A GET naming `host` (None: no Host header); the status, or None when closed without one."""
    lines = b"GET " + path.encode() + b" HTTP/1.1\r\n"
    if host is not None:
        lines += b"Host: " + host.encode() + b"\r\n"
    lines += extra + b"Connection: close\r\n\r\n"
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(8)
    try:
        s.connect((address, port))
        s.sendall(lines)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    finally:
        s.close()
    return servelib.status_of(data), data


class LoopbackView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.krocap = servelib.Krocap("--sim", "pattern=moving", fps=FPS)
        wait_until(lambda: cls.krocap.state()["frames"] > 10, 10)
        cls.descriptors = cls.krocap.descriptors()
        cls.threads = cls.krocap.threads()

    @classmethod
    def tearDownClass(cls):
        summary = cls.krocap.finish()
        if not INSTRUMENTED:
            assert summary["measured_fps"] >= 0.999 * FPS, summary
            assert summary["max_interval_us"] < 4 * 1e6 / FPS, summary

    def settled(self):
        self.assertTrue(wait_until(lambda: self.krocap.descriptors() <= self.descriptors, 10),
                        "descriptors %d, before %d" % (self.krocap.descriptors(), self.descriptors))
        self.assertEqual(self.krocap.threads(), self.threads)

    def test_only_loopback_names_are_answered(self):
        port = self.krocap.port
        cases = [
            # Host header, answered?
            ("127.0.0.1:%d" % port, True),
            ("localhost:%d" % port, True),
            ("LocalHost:%d" % port, True),
            ("[::1]:%d" % port, True),
            ("127.0.0.1", True),
            ("localhost", True),
            ("evil.example", False),
            ("evil.example:%d" % port, False),
            ("127.0.0.1.evil.example:%d" % port, False),
            ("localhost.evil.example:%d" % port, False),
            ("localhost:%d" % (port + 1 if port < 65535 else port - 1), False),
            ("127.0.0.2:%d" % port, False),
            ("", False),
            (None, False),
        ]
        for host, answered in cases:
            for path in ("/state", "/snapshot", "/"):
                with self.subTest(host=host, path=path):
                    status, body = request(port, host, path)
                    if answered:
                        self.assertEqual(status, 200, body[:200])
                    else:
                        self.assertIn(status, REFUSED_NAME, body[:200])
                        self.assertNotIn(b'"frames"', body)
                        self.assertNotIn(b"\xff\xd8", body)
        self.settled()

    def test_bodies_nuls_and_long_query_lines_are_refused_at_once(self):
        port = self.krocap.port
        host = b"Host: 127.0.0.1:%d\r\n" % port
        huge = b"Content-Length: 107374182400\r\n"
        query = "&".join("a%d=1" % i for i in range(1500))
        cases = [
            # what, raw request, fitting statuses
            ("100 GiB body on GET", b"GET /state HTTP/1.1\r\n" + host + huge + b"\r\n" + b"x" * 4096, {405, 413}),
            ("100 GiB body on POST", b"POST /state HTTP/1.1\r\n" + host + huge + b"\r\n" + b"x" * 4096, {405, 413}),
            ("chunked body on GET", b"GET /state HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
             b"10000\r\n" + b"x" * 4096, {405, 413}),
            ("small body on GET", b"GET /state HTTP/1.1\r\n" + host + b"Content-Length: 2\r\n\r\n{}", {405, 413}),
            ("NUL in the path", b"GET /state%00.png HTTP/1.1\r\n" + host + b"\r\n", {400}),
            ("NUL after a camera", b"GET /camera/0/snapshot%00 HTTP/1.1\r\n" + host + b"\r\n", {400}),
            ("1500 query arguments", b"GET /state?" + query.encode() + b" HTTP/1.1\r\n" + host + b"\r\n", {414}),
        ]
        for what, raw, fitting in cases:
            with self.subTest(what):
                started = time.time()
                response = servelib.raw_request(port, raw, read_timeout=8)
                self.assertIn(servelib.status_of(response), fitting, response[:200])
                self.assertLess(time.time() - started, 2, "answered only after a long wait")
                self.assertNotIn(b'"frames"', response)
        self.settled()

    def test_many_huge_bodies_cost_no_cpu(self):
        # Four clients that would each send 100 GiB: each is cut off at the
        # headers, so they cost the process next to nothing.
        port = self.krocap.port
        before = self.krocap.cpu_seconds()
        stop = time.time() + 3
        def send():
            while time.time() < stop:
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=2)
                    s.sendall(b"POST /state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Content-Length: 107374182400\r\n\r\n" % port)
                    block = b"x" * 65536
                    while time.time() < stop:
                        s.sendall(block)
                except OSError:
                    pass
                finally:
                    s.close()
        workers = [threading.Thread(target=send) for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        spent = self.krocap.cpu_seconds() - before
        print("4 clients pushing bodies for 3 s cost krocap %.2f s of CPU" % spent)
        if not INSTRUMENTED:
            # The capture alone costs a few percent of a core.
            self.assertLess(spent, 1.0)
        self.settled()


def start_view(*args):
    """krocap --serve with its own arguments; the process and its first lines of standard error."""
    proc = subprocess.Popen([servelib.KROCAP, "--simulate", "--frames", "0", "--json", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    deadline = time.time() + 20
    while time.time() < deadline:
        line = proc.stderr.readline().decode(errors="replace")
        if not line:
            break
        lines.append(line)
        if "live view on" in line:
            break
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc, lines


def end_view(proc):
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=60)
    return proc.returncode


class NamedViews(unittest.TestCase):
    def test_ipv6_loopback_url_has_brackets(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no ::1 here")
        proc, lines = start_view("--serve", "[::1]:0")
        try:
            text = "".join(lines)
            m = re.search(r"live view on http://\[::1\]:(\d+)/", text)
            self.assertIsNotNone(m, text)
            port = int(m.group(1))
            self.assertEqual(request(port, "[::1]:%d" % port, family=socket.AF_INET6, address="::1")[0], 200)
            self.assertIn(request(port, "evil.example:%d" % port, family=socket.AF_INET6, address="::1")[0],
                          REFUSED_NAME)
        finally:
            self.assertEqual(end_view(proc), 0)

    def test_a_network_bind_answers_its_names_and_warns(self):
        proc, lines = start_view("--serve", "0.0.0.0:0", "--serve-host", "board.local",
                                 "--serve-host", "cam-7")
        try:
            text = "".join(lines)
            self.assertRegex(text, r"reachable from the network without authentication")
            m = re.search(r"live view on http://[^:/]+:(\d+)/", text)
            self.assertIsNotNone(m, text)
            port = int(m.group(1))
            for host, answered in [("board.local:%d" % port, True), ("BOARD.local", True),
                                   ("cam-7:%d" % port, True), ("127.0.0.1:%d" % port, True),
                                   ("localhost:%d" % port, True),
                                   ("evil.example:%d" % port, False), ("board.local.evil:%d" % port, False)]:
                with self.subTest(host=host):
                    status, body = request(port, host)
                    if answered:
                        self.assertEqual(status, 200, body[:200])
                    else:
                        self.assertIn(status, REFUSED_NAME, body[:200])
        finally:
            self.assertEqual(end_view(proc), 0)

    def test_serve_host_needs_a_view(self):
        # A name for a view that is not served is a usage error, not ignored.
        r = subprocess.run([servelib.KROCAP, "--simulate", "--frames", "1", "--serve-host", "board.local"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
