"""Helpers of the live-view tests: a krocap --serve child process, HTTP on
plain sockets, the process's descriptors and CPU time, PNG decoding and the
simulated camera's bar colours (read from the simulator's own header)."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import time
import urllib.request
import zlib

KROCAP = os.environ.get("KROCAP", "krocap")
SIM_HEADER = os.environ.get("V4L2SIM_HEADER", "")


class Krocap:
    """krocap --simulate ... --serve 127.0.0.1:0, killed when left."""

    def __init__(self, *args, frames=0, fps=30, extra_env=None):
        env = dict(os.environ)
        env.update(extra_env or {})
        self.args = [KROCAP, "--simulate", "--frames", str(frames), "--fps", str(fps), "--json",
                     "--serve", "127.0.0.1:0", *args]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.port = None
        self.err_lines = []
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stderr.readline().decode(errors="replace")
            if not line:
                break
            self.err_lines.append(line)
            m = re.search(r"live view on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            self.proc.kill()
            raise RuntimeError("krocap printed no port: " + "".join(self.err_lines))
        # Keep reading standard error so the child never blocks on it.
        import threading
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            self.err_lines.append(line.decode(errors="replace"))

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def get(self, path, timeout=10):
        with urllib.request.urlopen(self.url + path, timeout=timeout) as r:
            return r.status, r.headers, r.read()

    def state(self):
        return json.loads(self.get("/state")[2])

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def cpu_seconds(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def finish(self, timeout=60):
        """Ends a run of --frames 0 with SIGTERM (or waits for a counted one); the JSON summary."""
        if self.proc.poll() is None and "--frames" in self.args and self.args[self.args.index("--frames") + 1] == "0":
            self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=timeout)
        # A clean end: exit status 0 (a sanitizer's report would change it).
        assert self.proc.returncode == 0, "krocap exited with %d: %s" % (self.proc.returncode,
                                                                         "".join(self.err_lines[-40:]))
        return json.loads(out.decode())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def wait_until(predicate, timeout, step=0.1):
    """Whether `predicate` came true within `timeout` seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def raw_request(port, data, read_timeout=5.0):
    """Sends `data` on a fresh connection; what came back before the server closed (or the timeout)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=read_timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        deadline = time.time() + read_timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        s.close()


def status_of(response):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", response)
    return int(m.group(1)) if m else None


def decode_png(data):
    """8-bit RGB or RGBA PNG (what krocap writes) as (width, height, rows of (r, g, b))."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), "unexpected PNG kind %d/%d" % (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def bar_colours():
    """The simulated camera's eight bar colours, from v4l2sim.h."""
    with open(SIM_HEADER) as f:
        text = f.read()
    block = re.search(r"bar_rgb\[8\]\s*=\s*\{(.*?)\};", text, re.S).group(1)
    colours = [tuple(int(v) for v in m) for m in re.findall(r"\{\s*(\d+),\s*(\d+),\s*(\d+)\s*\}", block)]
    assert len(colours) == 8
    return colours


def near(a, b, tolerance=12):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def bar_shift(rows, width, height, colours, tolerance=12):
    """The shift of the moving bars that the picture shows at its bar centres
    (below the marker block), or None when the centres are not the bars."""
    y = height // 2
    for shift in range(8):
        if all(near(rows[y][(2 * b + 1) * width // 16], colours[(b + shift) % 8], tolerance) for b in range(8)):
            return shift
    return None
