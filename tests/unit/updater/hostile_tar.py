#!/usr/bin/env python3
"""Writes a gzip'd tar that tries to get out of the folder it is unpacked into.

usage: hostile_tar.py OUT KIND OUTSIDE
OUTSIDE is an absolute folder the archive aims at; nothing may ever appear in it.
"""
import io
import sys
import tarfile

out, kind, outside = sys.argv[1], sys.argv[2], sys.argv[3]


def add(tar, name, type_=tarfile.REGTYPE, data=b"", linkname="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = type_
    info.mode = mode
    info.linkname = linkname
    if type_ in (tarfile.CHRTYPE, tarfile.BLKTYPE):
        info.devmajor, info.devminor = 1, 3
    info.size = len(data) if type_ == tarfile.REGTYPE else 0
    tar.addfile(info, io.BytesIO(data) if type_ == tarfile.REGTYPE else None)


with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    add(tar, "orvel/", tarfile.DIRTYPE, mode=0o755)
    if kind != "only-top-folder":
        add(tar, "orvel/bin/", tarfile.DIRTYPE, mode=0o755)
        add(tar, "orvel/bin/orvel", data=b"new\n", mode=0o755)
    if kind in ("only-top-folder", "garbage"):
        pass
    elif kind == "absolute":
        add(tar, outside + "/marker", data=b"pwned\n")
    elif kind == "dotdot":
        add(tar, "orvel/../../../../../../../../.." + outside + "/marker", data=b"pwned\n")
    elif kind == "symlink-relative":
        add(tar, "orvel/esc", tarfile.SYMTYPE, linkname="../../../../../../../../.." + outside)
        add(tar, "orvel/esc/marker", data=b"pwned\n")
    elif kind == "symlink-absolute":
        add(tar, "orvel/esc", tarfile.SYMTYPE, linkname=outside)
        add(tar, "orvel/esc/marker", data=b"pwned\n")
    elif kind == "symlink-chain":
        # Each link alone stays inside; followed one after the other they climb out.
        add(tar, "orvel/a/b/c/", tarfile.DIRTYPE, mode=0o755)
        add(tar, "orvel/a/b/c/deep", tarfile.SYMTYPE, linkname="../../../z")
        add(tar, "orvel/u", tarfile.SYMTYPE, linkname="a/b/c/deep/../../..")
    elif kind == "deep-link":
        # A link below folders whose path is longer than PATH_MAX: it cannot be read back by its
        # path, so where it leads cannot be known, which must not pass for "not a link".
        deep = "/".join(["d" * 200] * 22)
        add(tar, "orvel/" + deep + "/", tarfile.DIRTYPE, mode=0o755)
        add(tar, "orvel/" + deep + "/up", tarfile.SYMTYPE, linkname="..")
    elif kind == "through-inner-link":
        add(tar, "orvel/lib/", tarfile.DIRTYPE, mode=0o755)
        add(tar, "orvel/inner", tarfile.SYMTYPE, linkname="lib")
        add(tar, "orvel/inner/marker", data=b"pwned\n")
    elif kind == "hardlink-absolute":
        add(tar, "orvel/hl", tarfile.LNKTYPE, linkname=outside + "/victim")
    elif kind == "hardlink-dotdot":
        add(tar, "orvel/hl", tarfile.LNKTYPE, linkname="orvel/../../../../../../../.." + outside + "/victim")
    elif kind == "hardlink-to-symlink":
        # The link stays inside where it is; a hard link to it, higher up, points outside.
        add(tar, "orvel/a/", tarfile.DIRTYPE, mode=0o755)
        add(tar, "orvel/a/l", tarfile.SYMTYPE, linkname="../x")
        add(tar, "orvel/l2", tarfile.LNKTYPE, linkname="orvel/a/l")
    elif kind == "char-device":
        add(tar, "orvel/null", tarfile.CHRTYPE)
    elif kind == "block-device":
        add(tar, "orvel/disk", tarfile.BLKTYPE)
    elif kind == "fifo":
        add(tar, "orvel/pipe", tarfile.FIFOTYPE)
    elif kind == "top-level-file":
        add(tar, "README", data=b"loose\n")
    else:
        sys.exit("unknown kind " + kind)

if kind == "garbage":
    with open(out, "wb") as f:
        f.write(b"\x1f\x8b\x08\x00 this is not really gzip data")
