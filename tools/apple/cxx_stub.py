#!/usr/bin/env python3
"""A link stub (.tbd) for a C++ library that only exists here built for Linux.

Its exported names, as the Apple target mangles them, are the functions its header declares and
does not define, each kept only where the Linux library exports the same function: the two are
compared demangled, with the standard libraries' own spellings folded together (libstdc++'s
std::__cxx11 and libc++'s std::__1, long long and long). Names with no standard-library type in
them (vtables, type information) are taken as the Linux library has them. So a program linked
against the stub calls nothing the library does not have.

    cxx_stub.py --library SO --header H --namespace NS --install-name NAME -o OUT.tbd -- FLAGS...
"""
import argparse
import re
import subprocess
import sys

import clang.cindex as ci

ci.Config.set_library_file("/usr/lib/llvm-19/lib/libclang-19.so.1")
FILT = "/usr/lib/llvm-19/bin/llvm-cxxfilt"
FUNCTIONS = {ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD, ci.CursorKind.CONSTRUCTOR,
             ci.CursorKind.DESTRUCTOR, ci.CursorKind.CONVERSION_FUNCTION}


def demangle(names):
    out = subprocess.run([FILT], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def fold(signature):
    s = signature.replace("[abi:cxx11]", "")
    s = re.sub(r"std::__(cxx11|1)::", "std::", s)
    s = re.sub(r"\blong long\b", "long", s)
    return s.replace(" ", "")


def declared(header, namespace, flags):
    """Mangled names of the functions in `namespace` that the header declares without a body."""
    flags = ["-resource-dir", "/usr/lib/llvm-19/lib/clang/19"] + flags
    tu = ci.Index.create().parse(header, args=flags)
    errors = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    if errors:
        sys.exit("\n".join(str(d) for d in errors[:10]))
    names = set()

    def walk(cursor, inside):
        for c in cursor.get_children():
            if c.location.file and c.location.file.name != header:
                continue
            if c.kind == ci.CursorKind.NAMESPACE:
                walk(c, inside or c.spelling == namespace)
            elif c.kind in (ci.CursorKind.CLASS_DECL, ci.CursorKind.STRUCT_DECL):
                walk(c, inside)
            elif inside and c.kind in FUNCTIONS and c.get_definition() is None and c.mangled_name:
                name = c.mangled_name
                names.add(name)
                # Constructors and destructors have a complete and a base object variant.
                for a, b in (("C1E", "C2E"), ("D1E", "D2E"), ("D0E", "D1E")):
                    if a in name:
                        names.add(name.replace(a, b, 1))

    walk(tu.cursor, False)
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--install-name", required=True)
    ap.add_argument("-o", dest="out", required=True)
    ap.add_argument("flags", nargs="*")
    args = ap.parse_args()

    nm = subprocess.run(["nm", "-D", "--defined-only", args.library], capture_output=True,
                        text=True, check=True).stdout
    linux = [f[2] for f in (l.split() for l in nm.splitlines()) if len(f) == 3 and f[1] in "TDBRVW"]
    linux_folded = {fold(d) for d in demangle(linux).values()}
    apple = sorted(declared(args.header, args.namespace, args.flags))
    apple_demangled = demangle([n[1:] for n in apple])  # Mach-O names carry one more underscore
    exports = {n for n in apple if fold(apple_demangled[n[1:]]) in linux_folded}
    exports |= {"_" + n for n in linux if not re.search(r"St|NSt|Sa|Ss", n[2:])}
    with open(args.out, "w") as f:
        f.write("--- !tapi-tbd\ntbd-version: 4\ntargets: [ x86_64-macos, arm64-macos ]\n")
        f.write(f"install-name: '{args.install_name}'\nexports:\n")
        f.write("  - targets: [ x86_64-macos, arm64-macos ]\n")
        f.write("    symbols: [ " + ", ".join(f"'{n}'" for n in sorted(exports)) + " ]\n...\n")
    print(f"{args.out}: {len(exports)} symbols ({len(apple)} declared, "
          f"{len(apple) - len(exports & set(apple))} not in the Linux library)", file=sys.stderr)


if __name__ == "__main__":
    main()
