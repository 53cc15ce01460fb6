#!/usr/bin/env python3
"""Draws the Tidewarden logo mark: two cream tide lines under one orange arc, a sun rising out
of the water, on a transparent background. Writes logo-mark-cream.png (512 x 278, 8-bit RGBA)
next to this script, using only the standard library.

    python3 resources/make_logo.py
"""

import math
import os
import struct
import zlib

WIDTH, HEIGHT = 512, 278
CREAM = (0xF4, 0xEC, 0xDA)
ORANGE = (0xFF, 0x65, 0x01)


def wave_points(y_centre, x_from, x_to, amplitude, wavelength, phase):
    """A sine line as a polyline with a point every 2 pixels."""
    points = []
    steps = int((x_to - x_from) / 2)
    for i in range(steps + 1):
        x = x_from + (x_to - x_from) * i / steps
        points.append((x, y_centre + amplitude * math.sin(2 * math.pi * x / wavelength + phase)))
    return points


def arc_points(cx, cy, radius, start_deg, end_deg):
    """An arc as a polyline, angles measured counter-clockwise from the right (y grows down)."""
    points = []
    steps = 180
    for i in range(steps + 1):
        a = math.radians(start_deg + (end_deg - start_deg) * i / steps)
        points.append((cx + radius * math.cos(a), cy - radius * math.sin(a)))
    return points


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    ex, ey = ax + t * dx - px, ay + t * dy - py
    return math.sqrt(ex * ex + ey * ey)


def stroke_coverage(points, half_width):
    """Coverage (0..1) of a round-capped stroke along the polyline, for every pixel it touches.
    The pixel centre's distance to the line gives a one-pixel antialiased edge."""
    coverage = {}
    reach = half_width + 1.0
    segments = list(zip(points, points[1:]))
    for (ax, ay), (bx, by) in segments:
        x0 = max(0, int(math.floor(min(ax, bx) - reach)))
        x1 = min(WIDTH - 1, int(math.ceil(max(ax, bx) + reach)))
        y0 = max(0, int(math.floor(min(ay, by) - reach)))
        y1 = min(HEIGHT - 1, int(math.ceil(max(ay, by) + reach)))
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                d = segment_distance(x + 0.5, y + 0.5, ax, ay, bx, by)
                c = max(0.0, min(1.0, half_width + 0.5 - d))
                if c > coverage.get((x, y), 0.0):
                    coverage[(x, y)] = c
    return coverage


def composite(pixels, coverage, colour):
    """Paints colour over the premultiplied float pixels with the given coverage."""
    for (x, y), a in coverage.items():
        i = y * WIDTH + x
        r, g, b, alpha = pixels[i]
        pixels[i] = (colour[0] / 255 * a + r * (1 - a),
                     colour[1] / 255 * a + g * (1 - a),
                     colour[2] / 255 * a + b * (1 - a),
                     a + alpha * (1 - a))


def png_bytes(pixels):
    rows = bytearray()
    for y in range(HEIGHT):
        rows.append(0)  # filter: none
        for x in range(WIDTH):
            r, g, b, a = pixels[y * WIDTH + x]
            if a <= 0:
                rows += b"\0\0\0\0"
                continue
            rows += bytes(min(255, round(v / a * 255)) for v in (r, g, b))
            rows.append(min(255, round(a * 255)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    pixels = [(0.0, 0.0, 0.0, 0.0)] * (WIDTH * HEIGHT)

    # Strokes are thick and the lines few, so that the mark still reads at 26 pixels wide.
    # The sun: an orange arc rising from the water.
    composite(pixels, stroke_coverage(arc_points(256, 128, 96, 6, 174), 21), ORANGE)

    # The tide: two parallel lines, the lower one shorter, with a crest under the middle of the sun.
    wavelength = 176
    phase = -math.pi / 2 - 2 * math.pi * 256 / wavelength
    for y, inset in ((162, 24), (236, 92)):
        composite(pixels, stroke_coverage(wave_points(y, inset, WIDTH - inset, 12, wavelength, phase), 19),
                  CREAM)

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo-mark-cream.png")
    with open(out, "wb") as f:
        f.write(png_bytes(pixels))


if __name__ == "__main__":
    main()
