"""What the live view costs, per request and per viewer, beside a bare C
responder (bench/bare_responder.c: poll, recv, send of the same bytes)
measured in the same run on the same machine:

- CPU per /state and per /metrics request against the bare responder's
  per answer of the same bytes;
- pictures encoded once whatever the number of viewers (the encoder
  thread's CPU with 8 viewers against 1), and each further viewer's CPU per
  picture against a bare send of a picture's bytes;
- the encoder's CPU per 640x480 picture (YUYV straight to 4:2:0 planes).

    cost_test.py [--report FILE]   (FILE: a Markdown table, for bench/run)

The CI bounds are loose (a busy machine widens every figure) but still
fail a view that encodes per viewer, rebuilds its answers per request or
spins; bench/run states the targets (1.5x, 2x, 1.0 ms) against the same run.
"""

import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import servelib

RESPONDER = os.environ.get("KRO_BARE_RESPONDER", "kro-bare-responder")
REQUESTS = int(os.environ.get("KROCAP_COST_REQUESTS", "3000"))
VIEW_SECONDS = float(os.environ.get("KROCAP_COST_SECONDS", "5"))
REPORT = None
if "--report" in sys.argv:
    REPORT = sys.argv[sys.argv.index("--report") + 1]
    del sys.argv[sys.argv.index("--report"):sys.argv.index("--report") + 2]
# Loose bounds of the CI test; the targets are 1.5, 2 and 1.0.
BOUND_REQUEST = float(os.environ.get("KROCAP_COST_REQUEST_BOUND", "4.0"))
BOUND_VIEWER = float(os.environ.get("KROCAP_COST_VIEWER_BOUND", "6.0"))
BOUND_ENCODE_MS = float(os.environ.get("KROCAP_COST_ENCODE_MS", "4.0"))
BOUND_SHARED = 1.6   # encoder CPU with 8 viewers over 1: 8 for an encoder per viewer


def cpu_of(pid, tid=None):
    """CPU seconds of a process's threads (or of one), from the scheduler's
    nanoseconds rather than the clock ticks of /proc/PID/stat."""
    tids = [tid] if tid is not None else [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    total = 0
    for t in tids:
        try:
            total += int(open("/proc/%d/task/%d/schedstat" % (pid, t)).read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass   # a thread that ended meanwhile
    return total / 1e9


def thread_named(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        if open("/proc/%d/task/%s/comm" % (pid, tid)).read().strip() == name:
            return int(tid)
    return None


def raw_answer(port, path):
    """krocap's whole answer to GET path: status line, headers and body."""
    data = servelib.raw_request(port, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path.encode())
    # As a keep-alive answer, like the ones measured.
    return data.replace(b"Connection: close\r\n", b"")


def hammer(port, path, count):
    """`count` GETs over one keep-alive connection, as fast as answered."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for _ in range(count):
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        assert r.status == 200, r.status
    conn.close()


class Responder:
    def __init__(self, answer):
        self.file = tempfile.NamedTemporaryFile(delete=False)
        self.file.write(answer)
        self.file.close()
        self.proc = subprocess.Popen([RESPONDER, self.file.name], stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        os.unlink(self.file.name)


def per_request(pid, port, path, count, idle_rate=0.0):
    """CPU seconds per request of process `pid`, less what it spends anyway."""
    before, t0 = cpu_of(pid), time.monotonic()
    hammer(port, path, count)
    spent, elapsed = cpu_of(pid) - before, time.monotonic() - t0
    return max(0.0, spent - idle_rate * elapsed) / count


def idle_rate(pid, seconds=2.0):
    before = cpu_of(pid)
    time.sleep(seconds)
    return (cpu_of(pid) - before) / seconds


class Viewer(threading.Thread):
    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop, self.parts = port, stop, 0

    def run(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        while not self.stop.is_set():
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            self.parts += chunk.count(b"--krocapframe\r\n")
        s.close()


def watch(krocap, viewers, seconds):
    """(process CPU per picture, encoder CPU per picture, pictures) with `viewers` on /stream."""
    stop = threading.Event()
    clients = [Viewer(krocap.port, stop) for _ in range(viewers)]
    for c in clients:
        c.start()
    time.sleep(1)   # the encoder wakes, the viewers get going
    encoder = thread_named(krocap.proc.pid, "krocap-encode")
    parts0 = clients[0].parts
    cpu0, enc0 = cpu_of(krocap.proc.pid), cpu_of(krocap.proc.pid, encoder)
    time.sleep(seconds)
    cpu1, enc1 = cpu_of(krocap.proc.pid), cpu_of(krocap.proc.pid, encoder)
    pictures = clients[0].parts - parts0
    stop.set()
    for c in clients:
        c.join(5)
    return (cpu1 - cpu0) / max(1, pictures), (enc1 - enc0) / max(1, pictures), pictures


class Cost(unittest.TestCase):
    def test_cost_per_request_and_per_viewer(self):
        figures = {}
        with servelib.Krocap("--sim", "pattern=moving", "--serve-fps", "10") as k:
            time.sleep(1.5)
            quiet = idle_rate(k.proc.pid)
            figures["quiet_cpu_ms_per_s"] = quiet * 1e3
            for path in ("/state", "/metrics"):
                answer = raw_answer(k.port, path)
                krocap_cost = per_request(k.proc.pid, k.port, path, REQUESTS, quiet)
                responder = Responder(answer)
                try:
                    bare = per_request(responder.proc.pid, responder.port, path, REQUESTS)
                finally:
                    responder.close()
                figures[path] = (krocap_cost, bare, len(answer))
            one = watch(k, 1, VIEW_SECONDS)
            eight = watch(k, 8, VIEW_SECONDS)
            jpeg = k.get("/snapshot")[2]
            part = b"--krocapframe\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg) + jpeg
            responder = Responder(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(part) + part)
            try:
                bare_send = per_request(responder.proc.pid, responder.port, "/", 500)
            finally:
                responder.close()
            k.finish()
        # The quiet capture's own CPU is in both watches alike: per picture
        # it cancels in the difference, up to the runs' pictures.
        further = max(0.0, (eight[0] - one[0]) / 7)
        rows = [
            ("/state", figures["/state"]),
            ("/metrics", figures["/metrics"]),
        ]
        lines = ["| what | krocap | bare responder, same bytes | ratio | target |",
                 "| :--- | ---: | ---: | ---: | ---: |"]
        for name, (cost, bare, size) in rows:
            lines.append("| CPU per %s request (%d bytes) | %.1f us | %.1f us | %.2f | 1.5 |" %
                         (name, size, cost * 1e6, bare * 1e6, cost / bare))
        lines.append("| CPU per picture per further viewer (8 viewers against 1; %d bytes) | %.1f us | %.1f us | "
                     "%.2f | 2 |" % (len(part), further * 1e6, bare_send * 1e6, further / bare_send))
        lines.append("| encoder CPU per 640x480 YUYV picture, 1 viewer / 8 viewers | %.3f ms / %.3f ms | | %.2f | "
                     "1.0 ms |" % (one[1] * 1e3, eight[1] * 1e3, eight[1] / one[1]))
        lines.append("| quiet capture, 30 fps, no viewer | %.1f ms of CPU a second | | | |" %
                     figures["quiet_cpu_ms_per_s"])
        table = "\n".join(lines)
        print(table)
        if REPORT:
            with open(REPORT, "w") as f:
                f.write(table + "\n")
        for name, (cost, bare, _) in rows:
            self.assertLess(cost / bare, BOUND_REQUEST, name)
        self.assertLess(further / bare_send, BOUND_VIEWER)
        self.assertLess(eight[1] / one[1], BOUND_SHARED, "the encoder works per viewer")
        self.assertLess(one[1] * 1e3, BOUND_ENCODE_MS)
        self.assertGreaterEqual(eight[2], 0.8 * VIEW_SECONDS * 10, "the viewers got too few pictures")


if __name__ == "__main__":
    unittest.main(verbosity=2)
