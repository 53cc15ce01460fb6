#!/usr/bin/env python3
"""48 kHz stereo 32-bit float WAV files for the LV2 tests.

  float_wav.py make OUT.wav    writes 2 s of a known signal: a 997 Hz sine at -1 dBFS on the left,
                               seeded noise up to +3 dBFS on the right, and in both a run of edge
                               values (zeros of both signs, a denormal, full scale, over full scale)
  float_wav.py same A.wav B.wav  exits 0 if both are 48 kHz stereo float and their samples are
                               bit-identical, else prints the first difference and exits 1
"""
import math
import random
import struct
import sys

RATE = 48000
EDGES = [0.0, -0.0, 1e-40, -1e-40, 1.0, -1.0, 1.5, -2.0, 1e-7, 0.999999940395]


def make(path):
    frames = 2 * RATE
    rng = random.Random(20261216)
    left = [0.891 * math.sin(2 * math.pi * 997 * i / RATE) for i in range(frames)]
    right = [rng.uniform(-1.41, 1.41) for _ in range(frames)]
    for k, value in enumerate(EDGES):
        left[1000 + k] = value
        right[RATE + 7 + k] = value
    data = struct.pack("<%df" % (2 * frames), *[s for pair in zip(left, right) for s in pair])
    fmt = struct.pack("<HHIIHH", 3, 2, RATE, RATE * 8, 8, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read(path):
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        sys.exit("%s: not a WAV file" % path)
    at, fmt, data = 12, None, None
    while at + 8 <= len(blob):
        cid, size = blob[at:at + 4], struct.unpack("<I", blob[at + 4:at + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", blob[at + 8:at + 24])
        elif cid == b"data":
            data = blob[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    if fmt is None or data is None:
        sys.exit("%s: no fmt or data chunk" % path)
    if (fmt[0], fmt[1], fmt[2], fmt[5]) != (3, 2, RATE, 32):
        sys.exit("%s: format %r, not 48 kHz stereo 32-bit float" % (path, fmt))
    return data


def same(a, b):
    da, db = read(a), read(b)
    if len(da) != len(db):
        print("lengths differ: %d and %d bytes" % (len(da), len(db)))
        return 1
    if da != db:
        i = next(i for i in range(0, len(da), 4) if da[i:i + 4] != db[i:i + 4])
        print("first difference at sample %d (frame %d): %r != %r" % (
            i // 4, i // 8, struct.unpack("<f", da[i:i + 4])[0], struct.unpack("<f", db[i:i + 4])[0]))
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "same":
        sys.exit(same(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
