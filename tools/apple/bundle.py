#!/usr/bin/env python3
"""The application bundle as it is shipped: joined from per-architecture builds, and checked.

  bundle.py join --lipo LIPO OUT.app A.app [B.app ...]
      OUT.app is A.app with every Mach-O file replaced by the lipo of that file in each bundle.
      The bundles must hold the same files.
  bundle.py check [--deployment 13.0] APP.app
      Every Mach-O file in the bundle, every slice: a minimum macOS (LC_BUILD_VERSION, or the older
      LC_VERSION_MIN_MACOSX) no later than the deployment target, and no library linked from
      outside the system (/System/Library, /usr/lib): the bundle carries no library of its own and
      loads none from elsewhere. Info.plist parses and names the program; its
      LSMinimumSystemVersion is the deployment target. No AppleDouble ("._") file, which would
      break the bundle's signature. Prints one line with the architectures of the program.
  bundle.py archs FILE
      The architectures of a Mach-O file, as `lipo -archs` prints them.

Runs on a Mac (scripts/release-mac) and here (scripts/apple-build, with llvm-lipo).
"""
import argparse
import os
import plistlib
import shutil
import struct
import subprocess
import sys

FAT_MAGIC, FAT_MAGIC_64 = 0xCAFEBABE, 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB = 0xC, 0x80000018, 0x8000001F
LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB = 0x20, 0x80000023
LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x24, 0x32
PLATFORM_MACOS = 1
CPU = {0x01000007: "x86_64", 0x0100000C: "arm64"}
SYSTEM = ("/System/Library/", "/usr/lib/")


class Slice:
    def __init__(self, arch, minos, libraries):
        self.arch, self.minos, self.libraries = arch, minos, libraries


def version(raw):
    return (raw >> 16, (raw >> 8) & 0xFF, raw & 0xFF)


def shown(v):
    return f"{v[0]}.{v[1]}" + (f".{v[2]}" if v[2] else "")


def thin(f, offset):
    f.seek(offset)
    head = f.read(32)
    cputype, _, _, ncmds, sizeofcmds = struct.unpack_from("<iIIII", head, 4)
    data, at, minos, libraries = f.read(sizeofcmds), 0, None, []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd in (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                   LC_LOAD_UPWARD_DYLIB):
            name_at = struct.unpack_from("<I", data, at + 8)[0]
            libraries.append(data[at + name_at:at + size].split(b"\0")[0].decode())
        elif cmd == LC_BUILD_VERSION:
            platform, raw = struct.unpack_from("<II", data, at + 8)
            if platform == PLATFORM_MACOS:
                minos = version(raw)
        elif cmd == LC_VERSION_MIN_MACOSX:
            minos = version(struct.unpack_from("<I", data, at + 8)[0])
        at += size
    return Slice(CPU.get(cputype & 0xFFFFFFFF, hex(cputype & 0xFFFFFFFF)), minos, libraries)


def slices(path):
    """The slices of a Mach-O file (thin or universal); None when it is not one. Reads the headers
    only."""
    with open(path, "rb") as f:
        head = f.read(32)
        if len(head) < 32:
            return None
        magic_be = struct.unpack_from(">I", head)[0]
        if magic_be in (FAT_MAGIC, FAT_MAGIC_64):
            count = struct.unpack_from(">I", head, 4)[0]
            entry = 20 if magic_be == FAT_MAGIC else 32
            f.seek(8)
            table = f.read(count * entry)
            out = []
            for i in range(count):
                at = i * entry
                offset = (struct.unpack_from(">I", table, at + 8)[0] if magic_be == FAT_MAGIC
                          else struct.unpack_from(">Q", table, at + 8)[0])
                f.seek(offset)
                if struct.unpack_from("<I", f.read(4))[0] != MH_MAGIC_64:
                    return None
                out.append(thin(f, offset))
            return out
        if struct.unpack_from("<I", head)[0] == MH_MAGIC_64:
            return [thin(f, 0)]
        return None


def files(app):
    out = []
    for folder, dirs, names in os.walk(app):
        dirs.sort()
        for name in sorted(names) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            out.append(os.path.relpath(os.path.join(folder, name), app))
    return sorted(out)


def join(args):
    first = args.apps[0]
    listing = files(first)
    for other in args.apps[1:]:
        if files(other) != listing:
            missing = sorted(set(listing) ^ set(files(other)))
            sys.exit(f"{other} does not hold the same files as {first}: {', '.join(missing[:5])}")
    if os.path.exists(args.out):
        sys.exit(f"{args.out} exists already")
    shutil.copytree(first, args.out, symlinks=True)
    joined = 0
    for rel in listing:
        path = os.path.join(first, rel)
        if os.path.islink(path) or not os.path.isfile(path) or not slices(path):
            continue
        archs = [s.arch for app in args.apps for s in slices(os.path.join(app, rel))]
        if len(set(archs)) != len(archs):
            sys.exit(f"{rel}: the bundles share an architecture ({' '.join(archs)})")
        target = os.path.join(args.out, rel)
        subprocess.run([args.lipo, "-create", "-output", target] +
                       [os.path.join(app, rel) for app in args.apps], check=True)
        shutil.copymode(path, target)
        joined += 1
    print(f"joined {joined} Mach-O files of {len(args.apps)} bundles into {args.out}")


def parse_version(text):
    parts = [int(p) for p in text.split(".")] + [0, 0]
    return tuple(parts[:3])


def check(args):
    app, deployment = args.app, parse_version(args.deployment)
    problems = []
    info_path = os.path.join(app, "Contents", "Info.plist")
    try:
        with open(info_path, "rb") as f:
            info = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        sys.exit(f"{info_path}: does not parse: {e}")
    program = os.path.join(app, "Contents", "MacOS", str(info.get("CFBundleExecutable")))
    if info.get("LSMinimumSystemVersion") != args.deployment:
        problems.append(f"{info_path}: LSMinimumSystemVersion "
                        f"{info.get('LSMinimumSystemVersion')} is not {args.deployment}")
    program_archs, machos = [], 0
    for rel in files(app):
        path = os.path.join(app, rel)
        if os.path.basename(rel).startswith("._"):
            problems.append(f"{rel}: an AppleDouble file, which breaks the signature")
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        found = slices(path)
        if not found:
            continue
        machos += 1
        for s in found:
            if s.minos is None or s.minos > deployment:
                problems.append(f"{rel} ({s.arch}): minimum macOS "
                                f"{shown(s.minos) if s.minos else 'unknown'}, later than "
                                f"{args.deployment}")
            for library in s.libraries:
                if not library.startswith(SYSTEM):
                    problems.append(f"{rel} ({s.arch}): links {library}, not the system's")
        if os.path.realpath(path) == os.path.realpath(program):
            program_archs = [s.arch for s in found]
    if not program_archs:
        problems.append(f"{program}: the program Info.plist names is not a Mach-O file")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        sys.exit(f"{app}: {len(problems)} problems")
    print(f"bundle {os.path.basename(app)}: {' '.join(program_archs)}; {machos} Mach-O files, "
          f"every slice macOS {args.deployment} or earlier, only system libraries, no AppleDouble "
          f"file")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    j = sub.add_parser("join")
    j.add_argument("--lipo", default="lipo")
    j.add_argument("out")
    j.add_argument("apps", nargs="+")
    c = sub.add_parser("check")
    c.add_argument("--deployment", default="13.0")
    c.add_argument("app")
    a = sub.add_parser("archs")
    a.add_argument("file")
    args = ap.parse_args()
    if args.command == "join":
        join(args)
    elif args.command == "check":
        check(args)
    else:
        found = slices(args.file)
        if not found:
            sys.exit(f"{args.file}: not a Mach-O file")
        print(" ".join(s.arch for s in found))


if __name__ == "__main__":
    main()
