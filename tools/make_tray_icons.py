#!/usr/bin/python3
"""Draws the tray icons into resources/: one picture per state (idle, recording, transcribing),
each light (for dark panels, "tray_<state>.png") and dark (for light panels,
"tray_<state>_dark.png"). 64 x 64 RGBA PNG, drawn from distance fields with 4 x 4 supersampling.

Run with Debian's /usr/bin/python3 (numpy): tools/make_tray_icons.py [output folder]"""
import os
import struct
import sys
import zlib

import numpy as np

SIZE = 64
SS = 4  # samples per pixel and axis
LIGHT = (245, 245, 245)
DARK = (48, 48, 48)
RED = (229, 57, 53)


def grid():
    n = SIZE * SS
    c = (np.arange(n) + 0.5) / SS
    return np.meshgrid(c, c)  # x, y in pixels


def round_box(x, y, cx, cy, hw, hh, r):
    qx = np.abs(x - cx) - (hw - r)
    qy = np.abs(y - cy) - (hh - r)
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    return outside + np.minimum(np.maximum(qx, qy), 0) - r


def segment(x, y, ax, ay, bx, by, width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0, 1)
    return np.hypot(px - t * dx, py - t * dy) - width / 2


def disc(x, y, cx, cy, r):
    return np.hypot(x - cx, y - cy) - r


def microphone(x, y, scale=1.0, cx=32.0, cy=32.0):
    # Coordinates relative to the glyph's centre, scaled.
    u = (x - cx) / scale + 32
    v = (y - cy) / scale + 32
    body = round_box(u, v, 32, 22, 9, 15, 9)
    ring = np.abs(np.hypot(u - 32, v - 26) - 16) - 2.5
    ring = np.where(v >= 26, ring, np.hypot(np.abs(u - 32) - 16, v - 26) - 2.5)
    stem = segment(u, v, 32, 42, 32, 52, 5)
    base = segment(u, v, 22, 54, 42, 54, 5)
    return np.minimum.reduce([body, ring, stem, base]) * scale


def coverage(d):
    inside = (d <= 0).astype(np.float64)
    return inside.reshape(SIZE, SS, SIZE, SS).mean(axis=(1, 3))


def layer(canvas, d, colour, alpha=1.0):
    a = coverage(d) * alpha
    rgb = np.array(colour, dtype=np.float64) / 255.0
    out_a = a + canvas[..., 3] * (1 - a)
    safe = np.where(out_a > 0, out_a, 1)
    for i in range(3):
        canvas[..., i] = (rgb[i] * a + canvas[..., i] * canvas[..., 3] * (1 - a)) / safe
    canvas[..., 3] = out_a


def picture(state, glyph):
    x, y = grid()
    canvas = np.zeros((SIZE, SIZE, 4))
    if state == "idle":
        layer(canvas, microphone(x, y), glyph)
    elif state == "recording":
        layer(canvas, disc(x, y, 32, 32, 30), RED)
        layer(canvas, microphone(x, y, 0.62), (255, 255, 255))
    else:  # transcribing: the microphone faded, three dots under it
        layer(canvas, microphone(x, y, 0.72, 32, 25), glyph, 0.45)
        for cx in (16, 32, 48):
            layer(canvas, disc(x, y, cx, 55, 6), glyph)
    return (np.clip(canvas, 0, 1) * 255 + 0.5).astype(np.uint8)


def write_png(path, rgba):
    h, w, _ = rgba.shape
    raw = b"".join(b"\x00" + rgba[row].tobytes() for row in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    os.makedirs(out, exist_ok=True)
    for state in ("idle", "recording", "transcribing"):
        write_png(os.path.join(out, f"tray_{state}.png"), picture(state, LIGHT))
        write_png(os.path.join(out, f"tray_{state}_dark.png"), picture(state, DARK))
    return 0


if __name__ == "__main__":
    sys.exit(main())
