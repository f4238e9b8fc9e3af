#!/usr/bin/env python3
"""Draws the desktop program's icons as 8-bit RGBA PNG files next to this script.

    python3 src/ui/assets/draw_icons.py

- calverin-print-agent.png (256 x 256): the application, window and header icon, a blue
  rounded square holding a white printer with paper lines and a small yellow dot;
- calverin-print-agent.ico: the same application icon at 16, 24, 32, 48 and 256 pixels for
  the Windows program's resources (the small sizes as 32-bit bitmaps, drawn at their own
  size rather than shrunk, the 256 one as PNG);
- tray-<state>.png (24 x 24), one per tray state: a white printer with a coloured band and a
  badge at the lower right (normal: blue dot; printing: amber diamond; warning: amber
  triangle; error: red disc with a white cross; disconnected: grey band and grey bar).

Only the standard library is used: each shape is a coverage test, every pixel is sampled on
an 8 x 8 grid for smooth edges, and the PNG encoder writes one IDAT chunk with no time
stamp, so the same script always gives the same bytes.
"""

import math
import os
import struct
import zlib

SAMPLES = 8

BLUE = (0x2F, 0x66, 0xED)
DARK_BLUE = (0x1D, 0x47, 0xB8)
PAPER_LINE = (0x9F, 0xB8, 0xF4)
YELLOW = (0xFF, 0xC5, 0x3D)
WHITE = (0xFF, 0xFF, 0xFF)
INK = (0x16, 0x1F, 0x30)
AMBER = (0xE0, 0x97, 0x22)
RED = (0xE8, 0x48, 0x55)
GREY = (0x8A, 0x93, 0xA6)


# ---- shapes: each returns inside(x, y) for a point in pixel coordinates


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result

    return inside


def segment(x0, y0, x1, y1, width):
    """A straight stroke with round ends."""
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2

    return inside


def grown(shape, by):
    """The shape widened by `by` pixels in every direction (sampled), for outlines."""
    offsets = [(by * math.cos(a * math.pi / 8), by * math.sin(a * math.pi / 8)) for a in range(16)]
    return lambda x, y: shape(x, y) or any(shape(x + ox, y + oy) for ox, oy in offsets)


# ---- rendering


def render(size, layers):
    """layers: (colour, inside) pairs, painted in order. Returns RGBA rows."""
    rows = []
    step = 1.0 / SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            # Composite each sample, then average: exact for overlapping opaque layers.
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                y = py + (sy + 0.5) * step
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) * step
                    colour = None
                    for c, inside in reversed(layers):
                        if inside(x, y):
                            colour = c
                            break
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1.0
            if a == 0:
                row += bytes(4)
            else:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / SAMPLES**2)))
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    return png


def write_png(path, size, rows):
    with open(path, "wb") as f:
        f.write(png_bytes(size, rows))


def dib_bytes(size, rows):
    """An icon image as a 32-bit bottom-up BGRA bitmap with its 1-bit AND mask (all zero:
    the alpha channel decides), the form every Windows version reads."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i : i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_stride * size)


def write_ico(path, images):
    """images: (size, data) pairs; a size of 256 is written as 0, as the format wants."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(path, "wb") as f:
        f.write(out)


def scaled(layers, factor):
    """The layers drawn for a 256-pixel grid, sampled for a picture `factor` times as large."""
    return [(colour, (lambda inside: lambda x, y: inside(x / factor, y / factor))(inside)) for colour, inside in layers]


# ---- pictures


def app_icon():
    return [
        (BLUE, rounded_rect(8, 8, 248, 248, 56)),
        # paper waiting on top, a blue gap, then the body
        (WHITE, rounded_rect(82, 40, 174, 100, 8)),
        (BLUE, rect(60, 92, 196, 100)),
        (WHITE, rounded_rect(40, 100, 216, 184, 20)),
        (YELLOW, circle(190, 124, 9)),
        # output slot and the printed page with its lines
        (DARK_BLUE, rounded_rect(62, 150, 194, 162, 6)),
        (WHITE, rect(76, 156, 180, 218)),
        (PAPER_LINE, rounded_rect(92, 176, 164, 182, 3)),
        (PAPER_LINE, rounded_rect(92, 190, 150, 196, 3)),
        (PAPER_LINE, rounded_rect(92, 204, 158, 210, 3)),
    ]


def tray_icon(band, badge):
    paper = rounded_rect(6.5, 2.5, 17.5, 9, 1.2)
    body = rounded_rect(2.5, 8, 21.5, 17.5, 2.5)
    page = rect(6.5, 15, 17.5, 21.5)
    printer = lambda x, y: paper(x, y) or body(x, y) or page(x, y)
    layers = [
        # a dark rim keeps the white printer visible on light and dark panels alike
        (INK, grown(printer, 1.0)),
        (WHITE, printer),
        (band, rect(2.5, 11, 21.5, 13.5)),
        (INK, rect(6.5, 14.2, 17.5, 15)),
    ]
    return layers + badge


def badge_ring(shape):
    """A badge shape with a white ring that separates it from the printer."""
    return [(WHITE, grown(shape, 1.2)), ]


def tray_icons():
    dot = circle(18.5, 18.5, 3.6)
    diamond = polygon([(18.5, 13.8), (23.2, 18.5), (18.5, 23.2), (13.8, 18.5)])
    triangle = polygon([(18.5, 13.5), (23.5, 22.8), (13.5, 22.8)])
    disc = circle(18.5, 18.5, 4.6)
    cross_a = segment(16.6, 16.6, 20.4, 20.4, 1.5)
    cross_b = segment(20.4, 16.6, 16.6, 20.4, 1.5)
    bar = rounded_rect(13.5, 17, 23.5, 20.5, 1.2)
    return {
        "normal": tray_icon(BLUE, badge_ring(dot) + [(BLUE, dot)]),
        "printing": tray_icon(BLUE, badge_ring(diamond) + [(AMBER, diamond)]),
        "warning": tray_icon(BLUE, badge_ring(triangle) + [(AMBER, triangle)]),
        "error": tray_icon(BLUE, badge_ring(disc) + [(RED, disc), (WHITE, cross_a), (WHITE, cross_b)]),
        "disconnected": tray_icon(GREY, badge_ring(bar) + [(GREY, bar)]),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    big = render(256, app_icon())
    write_png(os.path.join(here, "calverin-print-agent.png"), 256, big)
    images = [(size, dib_bytes(size, render(size, scaled(app_icon(), size / 256)))) for size in (16, 24, 32, 48)]
    images.append((256, png_bytes(256, big)))
    write_ico(os.path.join(here, "calverin-print-agent.ico"), images)
    for state, layers in tray_icons().items():
        write_png(os.path.join(here, f"tray-{state}.png"), 24, render(24, layers))


if __name__ == "__main__":
    main()
