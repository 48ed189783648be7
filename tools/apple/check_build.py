#!/usr/bin/env python3
"""What the Apple cross build made, checked as a Mac would load it.

Every Mach-O under each architecture's build folder: of that architecture, a minimum macOS (its
LC_BUILD_VERSION) of exactly the deployment target, every undefined symbol bound to a library
it links, and every library it links by path outside the system's there for its architecture
(ld64.lld takes a library of another architecture without a word; Apple's linker passes it over,
and the link then fails: Homebrew's arm64 libraries in the x86_64 half built on Apple silicon). The bundle: its layout, and an Info.plist that parses with the keys macOS reads.
Prints one summary line; a failure prints what failed and exits 1.
"""
import argparse
import json
import os
import plistlib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bundle import shown, slices  # noqa: E402


def macho_facts(path):
    """(architecture, minimum macOS) of a thin Mach-O; None for anything else."""
    found = slices(path)
    if not found or len(found) != 1:
        return None
    return found[0].arch, shown(found[0].minos) if found[0].minos else None


def unbound_symbols(llvm, path):
    """Undefined symbols that no linked library provides (llvm-nm -m names the library)."""
    out = subprocess.run([f"{llvm}/bin/llvm-nm", "-m", "-u", path], capture_output=True,
                         text=True, check=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip() and "(from " not in line]


def foreign_libraries(llvm, path, arch):
    """Libraries linked by a path outside the system's that hold no slice for `arch`."""
    out = subprocess.run([f"{llvm}/bin/llvm-objdump", "--macho", "--dylibs-used", path],
                         capture_output=True, text=True, check=True).stdout
    wrong = []
    for line in out.splitlines()[1:]:
        lib = line.strip().split(" (compatibility")[0]
        if not lib or lib.startswith(("/usr/lib/", "/System/", "@")):
            continue
        found = slices(lib) if os.path.isfile(lib) else None
        if not found or arch not in {s.arch for s in found}:
            wrong.append(f"{lib} ({', '.join(s.arch for s in found) if found else 'missing'})")
    return wrong


def check_bundle(app, arch, deployment, problems):
    contents = os.path.join(app, "Contents")
    plist_path = os.path.join(contents, "Info.plist")
    try:
        with open(plist_path, "rb") as f:
            info = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        problems.append(f"{plist_path}: does not parse: {e}")
        return
    wanted = {
        "CFBundleIdentifier": str, "CFBundleExecutable": str, "CFBundlePackageType": str,
        "CFBundleName": str, "CFBundleShortVersionString": str, "CFBundleVersion": str,
        "CFBundleInfoDictionaryVersion": str, "CFBundleIconFile": str,
        "LSMinimumSystemVersion": str, "NSPrincipalClass": str, "LSUIElement": bool,
        "NSHighResolutionCapable": bool,
    }
    for key, kind in wanted.items():
        if not isinstance(info.get(key), kind):
            problems.append(f"{plist_path}: {key} is missing or not a {kind.__name__}")
    if info.get("CFBundlePackageType") != "APPL":
        problems.append(f"{plist_path}: CFBundlePackageType is not APPL")
    if info.get("LSMinimumSystemVersion") != deployment:
        problems.append(f"{plist_path}: LSMinimumSystemVersion {info.get('LSMinimumSystemVersion')}"
                        f" is not the deployment target {deployment}")
    if "@" in json.dumps(info, default=str):
        problems.append(f"{plist_path}: an @VARIABLE@ was left unconfigured")
    executable = os.path.join(contents, "MacOS", str(info.get("CFBundleExecutable")))
    facts = macho_facts(executable) if os.path.isfile(executable) else None
    if not facts or facts[0] != arch:
        problems.append(f"{executable}: not the bundle's {arch} program")
    icon = os.path.join(contents, "Resources", str(info.get("CFBundleIconFile")))
    if not os.path.isfile(icon):
        problems.append(f"{icon}: the icon file named by Info.plist is missing")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--llvm", required=True)
    ap.add_argument("--build", required=True, help="folder holding one build folder per arch")
    ap.add_argument("--deployment", default="13.0")
    ap.add_argument("archs", nargs="+")
    args = ap.parse_args()

    problems, counts = [], []
    for arch in args.archs:
        root = os.path.join(args.build, arch)
        machos, apps = [], []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != "CMakeFiles"]
            apps += [os.path.join(folder, d) for d in dirs if d.endswith(".app")]
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.islink(path) and (facts := macho_facts(path)):
                    machos.append((path, facts))
        programs = [p for p, _ in machos if os.access(p, os.X_OK)]
        if not apps:
            problems.append(f"{root}: no application bundle was built")
        for app in apps:
            check_bundle(app, arch, args.deployment, problems)
        for path, (got_arch, minos) in machos:
            if got_arch != arch:
                problems.append(f"{path}: built for {got_arch}, not {arch}")
            if minos != args.deployment:
                problems.append(f"{path}: minimum macOS {minos}, not {args.deployment}")
        for path in programs:
            for symbol in unbound_symbols(args.llvm, path):
                problems.append(f"{path}: undefined symbol with no library: {symbol}")
            for lib in foreign_libraries(args.llvm, path, arch):
                problems.append(f"{path}: links {lib}, not for {arch}")
        counts.append(f"{arch}: {len(programs)} programs, {len(machos)} Mach-O files")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"apple build: {len(problems)} problems", file=sys.stderr)
        sys.exit(1)
    print(f"apple build clean ({'; '.join(counts)}; every one macOS {args.deployment}, no undefined "
          "symbol, bundle and Info.plist as macOS reads them)")


if __name__ == "__main__":
    main()
