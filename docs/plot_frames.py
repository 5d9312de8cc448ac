#!/usr/bin/env python3
"""Plots a krocap --csv file as an SVG: each frame's duration (the gap to the
frame before it) and its release latency, against the frame index, with the
frames after a gap in the driver's sequence marked. Needs nothing but Python.

    krocap --csv frames.csv ...
    docs/plot_frames.py frames.csv frames.svg
"""
import csv
import sys

WIDTH, HEIGHT = 900, 420
LEFT, RIGHT, TOP, BOTTOM = 70, 20, 40, 50


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    frames = []
    for r in rows:
        frames.append({
            "index": int(r["index"]),
            "duration_ms": int(r["duration_us"]) / 1000.0,
            "sequence": int(r["sequence"]),
            "latency_ms": int(r["release_latency_us"]) / 1000.0,
        })
    return frames


def polyline(points, colour):
    text = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
    return f'<polyline fill="none" stroke="{colour}" stroke-width="1.5" points="{text}"/>'


def plot(frames, title):
    if len(frames) < 2:
        raise SystemExit("plot_frames: the CSV needs two frames or more")
    last = frames[-1]["index"]
    top = max(max(f["duration_ms"] for f in frames[1:]), max(f["latency_ms"] for f in frames)) * 1.1 or 1.0
    sx = lambda i: LEFT + (WIDTH - LEFT - RIGHT) * i / max(last, 1)
    sy = lambda v: HEIGHT - BOTTOM - (HEIGHT - TOP - BOTTOM) * v / top
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" font-family="sans-serif" '
           f'font-size="12"><rect width="100%" height="100%" fill="white"/>',
           f'<text x="{LEFT}" y="22" font-size="14">{title}</text>']
    for k in range(6):
        v = top * k / 5
        out.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{sy(v):.1f}" y2="{sy(v):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 8}" y="{sy(v) + 4:.1f}" text-anchor="end">{v:.0f}</text>')
    for k in range(6):
        i = last * k / 5
        out.append(f'<text x="{sx(i):.1f}" y="{HEIGHT - BOTTOM + 18}" text-anchor="middle">{i:.0f}</text>')
    out.append(f'<text x="{(LEFT + WIDTH - RIGHT) / 2}" y="{HEIGHT - 12}" text-anchor="middle">frame index</text>')
    out.append(f'<text x="16" y="{(TOP + HEIGHT - BOTTOM) / 2}" transform="rotate(-90 16 '
               f'{(TOP + HEIGHT - BOTTOM) / 2})" text-anchor="middle">milliseconds</text>')
    out.append(polyline([(sx(f["index"]), sy(f["duration_ms"])) for f in frames[1:]], "#1f77b4"))
    out.append(polyline([(sx(f["index"]), sy(f["latency_ms"])) for f in frames], "#ff7f0e"))
    drops = 0
    for before, f in zip(frames, frames[1:]):
        missed = f["sequence"] - before["sequence"] - 1
        if missed > 0:
            drops += missed
            out.append(f'<circle cx="{sx(f["index"]):.1f}" cy="{sy(f["duration_ms"]):.1f}" r="4" fill="#d62728"/>')
    legend = [("#1f77b4", "duration (gap to the frame before)"), ("#ff7f0e", "release latency"),
              ("#d62728", f"after a gap in the sequence ({drops} frames skipped)")]
    for (colour, text), x in zip(legend, (LEFT + 10, LEFT + 250, LEFT + 390)):
        out.append(f'<rect x="{x}" y="{TOP - 6}" width="12" height="4" fill="{colour}"/>')
        out.append(f'<text x="{x + 18}" y="{TOP}">{text}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: plot_frames.py FRAMES.csv OUT.svg")
    frames = read(sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(plot(frames, f"{sys.argv[1]}: {len(frames)} frames"))


if __name__ == "__main__":
    main()
