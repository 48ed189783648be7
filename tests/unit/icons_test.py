#!/usr/bin/env python3
"""The macOS icon file the Mac build makes: every size macOS asks for, each a PNG of its size.

usage: icons_test.py MAKE_ICONS_PY"""
import os
import struct
import subprocess
import sys
import tempfile

EXPECTED = {b"icp4": 16, b"ic11": 32, b"icp5": 32, b"ic12": 64, b"icp6": 64, b"ic07": 128,
            b"ic13": 256, b"ic08": 256, b"ic14": 512, b"ic09": 512, b"ic10": 1024}

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "icon.icns")
    subprocess.run([sys.executable, sys.argv[1], "--icns", path], check=True)
    data = open(path, "rb").read()

failures = []
if data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
    failures.append("not an icns file of its stated length")
seen = {}
at = 8
while at + 8 <= len(data):
    kind, length = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
    body = data[at + 8:at + length]
    if body[:8] != b"\x89PNG\r\n\x1a\n":
        failures.append(f"{kind!r} is not a PNG")
    else:
        width, height = struct.unpack(">II", body[16:24])
        seen[kind] = width if width == height else None
    at += length
if seen != EXPECTED:
    failures.append(f"entries {seen} instead of {EXPECTED}")
for failure in failures:
    print(failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
