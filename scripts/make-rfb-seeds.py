#!/usr/bin/env python3
"""Writes seed inputs for the RFB decoder fuzz targets into fuzz/corpus/: a few valid
rectangles of each encoding, and whole updates that mix them with the pseudo-encodings.
Each file is named by the SHA-1 of its bytes, as libFuzzer names what it finds."""
import hashlib
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def write(target, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as out:
        out.write(data)


class Stream:
    """A server's zlib stream: every chunk ends with a sync flush."""

    def __init__(self):
        self.z = zlib.compressobj(6)

    def chunk(self, data):
        return self.z.compress(data) + self.z.flush(zlib.Z_SYNC_FLUSH)


def pixel(r, g, b):  # the client format: blue, green, red, unused
    return bytes([b, g, r, 0])


def cpixel(r, g, b):
    return bytes([b, g, r])


def tpixel(r, g, b):
    return bytes([r, g, b])


def compact(n):
    out = bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
    if n > 0x7F:
        out += bytes([((n >> 7) & 0x7F) | (0x80 if n > 0x3FFF else 0)])
    if n > 0x3FFF:
        out += bytes([n >> 14])
    return out


def place(x, y, w, h):  # the single-decoder targets' four bytes
    return bytes([x, y, w, h])


def header(x, y, w, h, encoding):
    return struct.pack(">HHHHi", x, y, w, h, encoding)


def picture(w, h, form):
    return b"".join(form(x * 9 % 256, y * 17 % 256, (x ^ y) % 256) for y in range(h) for x in range(w))


# Hextile: a background tile, a raw tile, subrectangles plain and coloured.
hextile = (place(0, 0, 20, 18) + bytes([2]) + pixel(9, 9, 9) + bytes([1]) + picture(4, 16, pixel)
           + bytes([4 | 8]) + pixel(200, 0, 0) + bytes([2, 0x00, 0x11, 0x23, 0x30])
           + bytes([8 | 16, 1]) + pixel(0, 0, 255) + bytes([0x11, 0x00]))
write("rfb_hextile", b"\x00" + hextile)

# Zlib: two rectangles on one stream.
s = Stream()
zlib_rects = b""
for x in (0, 10):
    data = s.chunk(picture(6, 5, pixel))
    zlib_rects += place(x, 3, 6, 5) + struct.pack(">I", len(data)) + data
write("rfb_zlib", b"\x00" + zlib_rects)

# ZRLE: a solid tile, then raw, packed palette and palette RLE tiles on the same stream.
s = Stream()
zrle_rects = b""
for body in (bytes([1]) + cpixel(1, 2, 3),
             bytes([0]) + picture(5, 4, cpixel),
             bytes([3]) + cpixel(255, 0, 0) + cpixel(0, 255, 0) + cpixel(0, 0, 255) + bytes([0b00011000, 0b10000000] * 4),
             bytes([130]) + cpixel(9, 9, 9) + cpixel(200, 0, 0) + bytes([0, 0x81, 10, 1, 0x80, 5])):
    data = s.chunk(body)
    size = {1: (8, 8), 0: (5, 4), 3: (5, 4), 130: (5, 4)}[body[0]]
    zrle_rects += place(0, 0, *size) + struct.pack(">I", len(data)) + data
write("rfb_zrle", b"\x00" + zrle_rects)

# Tight: fill, short copy, compressed copy, two and many colours, gradient, a reset.
s0, s1 = Stream(), Stream()
tight = place(0, 0, 30, 20) + bytes([0x80]) + tpixel(1, 2, 3)
tight += place(1, 1, 3, 1) + bytes([0x00]) + tpixel(4, 5, 6) * 3
data = s0.chunk(picture(8, 6, tpixel))
tight += place(2, 2, 8, 6) + bytes([0x00]) + compact(len(data)) + data
tight += place(0, 10, 10, 2) + bytes([0x50, 1, 1]) + tpixel(255, 0, 0) + tpixel(0, 0, 255) + bytes([0x80, 0x40, 0x40, 0])
data = s1.chunk(bytes([0, 1, 2, 3, 4] * 4))
tight += place(0, 14, 5, 4) + bytes([0x50, 1, 4]) + b"".join(tpixel(i * 40, 0, 0) for i in range(5)) + compact(len(data)) + data
data = s0.chunk(bytes(range(4 * 4 * 3)))
tight += place(12, 12, 4, 4) + bytes([0x40, 2]) + compact(len(data)) + data
data = Stream().chunk(picture(8, 6, tpixel))
tight += place(2, 2, 8, 6) + bytes([0x01]) + compact(len(data)) + data
write("rfb_tight", b"\x00" + tight)

# Whole updates: every encoding and pseudo-encoding in one, and one ended by LastRect.
s = Stream()
zdata = s.chunk(picture(4, 4, pixel))
zr = Stream().chunk(bytes([1]) + cpixel(7, 7, 7))
t = Stream().chunk(picture(4, 4, tpixel))
rects = [
    header(0, 0, 37, 23, -223),
    header(1, 1, 2, 2, -239) + picture(2, 2, pixel) + bytes([0x80, 0x40]),
    header(0, 0, 4, 4, 0) + picture(4, 4, pixel),
    header(4, 0, 4, 4, 1) + struct.pack(">HH", 0, 0),
    header(8, 0, 4, 4, 2) + struct.pack(">I", 1) + pixel(1, 1, 1) + pixel(2, 2, 2) + struct.pack(">HHHH", 1, 1, 2, 2),
    header(12, 0, 16, 16, 5) + bytes([2]) + pixel(3, 3, 3),
    header(0, 4, 4, 4, 6) + struct.pack(">I", len(zdata)) + zdata,
    header(4, 4, 4, 4, 16) + struct.pack(">I", len(zr)) + zr,
    header(8, 4, 4, 4, 7) + bytes([0x00]) + compact(len(t)) + t,
    header(0, 0, 30, 20, -308) + bytes([1, 0, 0, 0]) + bytes(16),
]
write("rfb_update", b"\x00" + struct.pack(">BH", 0, len(rects)) + b"".join(rects))
write("rfb_update", b"\x00" + struct.pack(">BH", 0, 0xFFFF) + b"".join(rects[2:5]) + header(0, 0, 0, 0, -224))

# Extended cut text from a server: caps, notify, and provide with text (and a second format).
def provide(formats, *data):
    plain = b"".join(struct.pack(">I", len(d)) + d for d in data)
    return struct.pack(">I", (1 << 28) | formats) + zlib.compress(plain)


write("rfb_cut_text", struct.pack(">IIII", (1 << 24) | (0xF << 25) | 7, 1 << 20, 0, 0))
write("rfb_cut_text", struct.pack(">I", (1 << 27) | 1))
write("rfb_cut_text", provide(1, "caf\u00e9\r\nline\0".encode()))
write("rfb_cut_text", provide(5, b"text\0", b"<b>html</b>\0"))
