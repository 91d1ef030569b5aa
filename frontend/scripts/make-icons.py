#!/usr/bin/python3
"""Draws the application icon (a rounded blue tile with a wave of dots) as RGBA PNGs."""
import math
import struct
import sys
import zlib


def png(path, size, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * size * 4 : (y + 1) * size * 4]) for y in range(size))

    def chunk(tag, data):
        c = tag + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def draw(size):
    s = size / 128.0
    px = bytearray(size * size * 4)
    margin, radius = 8 * s, 26 * s
    dots = []
    for u in range(7):
        v = math.sin(0.9 * u + 0.6)
        dots.append((24 * s + u * 13.33 * s, 64 * s - v * 18 * s, (6.5 + 2.5 * abs(v)) * s, u == 0))
    sub = 4
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(sub):
                for sx in range(sub):
                    fx, fy = x + (sx + 0.5) / sub, y + (sy + 0.5) / sub
                    # rounded tile
                    dx = max(margin + radius - fx, 0, fx - (size - margin - radius))
                    dy = max(margin + radius - fy, 0, fy - (size - margin - radius))
                    if dx * dx + dy * dy > radius * radius:
                        continue
                    t = (fx + fy) / (2 * size)
                    col = (74 + (108 - 74) * t, 122 + (159 - 122) * t, 212 + (255 - 212) * t)
                    for cx, cy, r, red in dots:
                        if (fx - cx) ** 2 + (fy - cy) ** 2 <= r * r:
                            col = (255, 84, 84) if red else (255, 255, 255)
                    acc[0] += col[0]
                    acc[1] += col[1]
                    acc[2] += col[2]
                    acc[3] += 255
            n = sub * sub
            a = acc[3] / n
            i = (y * size + x) * 4
            if a > 0:
                cov = acc[3] / 255
                px[i : i + 4] = bytes(
                    [round(acc[0] / cov), round(acc[1] / cov), round(acc[2] / cov), round(a)]
                )
    return px


if __name__ == "__main__":
    out = sys.argv[1]
    png(f"{out}/128x128.png", 128, draw(128))
    png(f"{out}/app-icon.png", 512, draw(512))
