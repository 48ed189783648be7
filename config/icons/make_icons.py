#!/usr/bin/env python3
"""Draws the application and tray icons. Run by hand when the artwork changes; the PNGs are
checked in so the build needs no image tools. With --icns PATH it writes only the macOS icon file
with every size macOS uses (16 to 1024 points at 1x and 2x), as the Mac build does."""
import math
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, pixel, pad_to=None):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    body = chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9))
    out = b"\x89PNG\r\n\x1a\n" + body
    end = chunk(b"IEND", b"")
    if pad_to is not None:
        # A text chunk brings the file to its fixed size; 12 bytes of chunk framing plus keyword.
        free = pad_to - len(out) - len(end) - 12
        assert free >= 9, "artwork too large for the fixed size"
        keyword = b"Comment\0"
        out += chunk(b"tEXt", keyword + b"o" * (free - len(keyword)))
    return out + end


def coverage(x, y, size, cx, cy, r_out, r_in, gap_half_angle):
    """Anti-aliased coverage of an open ring (gap at the top) by 4x4 supersampling."""
    # Pixels well away from every edge are wholly in or out: no need to sample them.
    px, py = x + 0.5 - cx, y + 0.5 - cy
    d = math.hypot(px, py)
    edge = min(abs(d - r_out), abs(d - r_in))
    gap_edge = abs(abs(math.atan2(px, -py)) - gap_half_angle) * d if d else 0
    if edge > 1 and gap_edge > 1:
        return 1.0 if r_in <= d <= r_out and abs(math.atan2(px, -py)) > gap_half_angle else 0.0
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4 - cx
            py = y + (sy + 0.5) / 4 - cy
            d = math.hypot(px, py)
            angle = math.atan2(px, -py)  # 0 at twelve o'clock
            if r_in <= d <= r_out and abs(angle) > gap_half_angle:
                hits += 1
    return hits / 16


def tray(x, y):
    a = coverage(x, y, 44, 22, 22, 15, 9.5, math.radians(28))
    return (0, 0, 0, round(a * 255))


def app_icon(size):
    def pixel(x, y):
        s = size / 128
        # Dark rounded square with a warm ring.
        r = 28 * s
        cx = min(max(x + 0.5, r), size - r)
        cy = min(max(y + 0.5, r), size - r)
        if math.hypot(x + 0.5 - cx, y + 0.5 - cy) > r:
            return (0, 0, 0, 0)
        a = coverage(x, y, size, size / 2, size / 2, 40 * s, 26 * s, math.radians(28))
        bg = (24, 26, 32)
        fg = (255, 176, 72)
        return tuple(round(bg[i] * (1 - a) + fg[i] * a) for i in range(3)) + (255,)
    return pixel


# The icon file's entries: type, pixel size.
ICNS_ENTRIES = ((b"icp4", 16), (b"ic11", 32), (b"icp5", 32), (b"ic12", 64), (b"icp6", 64),
                (b"ic07", 128), (b"ic13", 256), (b"ic08", 256), (b"ic14", 512), (b"ic09", 512),
                (b"ic10", 1024))


def icns(path):
    drawn = {}
    entries = b""
    for kind, size in ICNS_ENTRIES:
        if size not in drawn:
            drawn[size] = png(size, size, app_icon(size))
        data = drawn[size]
        entries += kind + struct.pack(">I", len(data) + 8) + data
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--icns":
    icns(sys.argv[2])
elif __name__ == "__main__":
    with open("tray-template.png", "wb") as f:
        f.write(png(44, 44, tray, pad_to=1085))
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
        with open(name, "wb") as f:
            f.write(png(size, size, app_icon(size)))
    entries = b""
    for kind, name in ((b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png"), (b"ic09", "icon.png")):
        data = open(name, "rb").read()
        entries += kind + struct.pack(">I", len(data) + 8) + data
    with open("icon.icns", "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
