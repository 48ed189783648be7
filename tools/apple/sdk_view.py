#!/usr/bin/env python3
"""A view of a macOS SDK that the compiler and linker can use.

An SDK comes with its links as Xcode has them (real symbolic links: Versions/Current -> A,
Headers -> Versions/Current/Headers), flattened (a copy through a file system or archive that
kept no links turned each into a small file holding its target: libSystem.tbd says
"libSystem.B.tbd"), or dereferenced (each link replaced by a copy of what it named). The view is a
tree of symbolic links into the SDK, left read-only, with the same paths in all three cases: a
real link is the same link in the view, a flattened one a real link again, a copy stays a copy.

    sdk_view.py SDK VIEW     prints VIEW once it is complete
"""
import os
import shutil
import sys

STAMP = ".orvel-sdk-view"


def named_target(path):
    """The relative path a small one-word file holds: what a flattened link would name."""
    try:
        if os.path.getsize(path) > 255:
            return None
        with open(path, "rb") as f:
            target = f.read().decode("ascii").strip()
    except (OSError, UnicodeDecodeError):
        return None
    if not target or any(c.isspace() for c in target) or target.startswith("/"):
        return None
    return target


def is_inside(path, folder):
    return os.path.commonpath([os.path.abspath(path), folder]) == folder


def main():
    sdk, view = (os.path.abspath(p) for p in sys.argv[1:3])
    stamp = os.path.join(view, STAMP)
    if os.path.exists(stamp) and open(stamp).read() == sdk:
        print(view)
        return
    shutil.rmtree(view, ignore_errors=True)
    candidates = {}
    for folder, dirs, files in os.walk(sdk):
        out = os.path.join(view, os.path.relpath(folder, sdk))
        os.makedirs(out, exist_ok=True)
        # os.walk lists a link to a folder among the folders and does not enter it.
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                target = os.readlink(path)
                if os.path.isabs(target) and is_inside(target, sdk):
                    target = os.path.relpath(target, folder)
                os.symlink(target, os.path.join(out, name))
            elif name in files:
                os.symlink(path, os.path.join(out, name))
                if target := named_target(path):
                    candidates[os.path.join(out, name)] = target
    # A link may name a path through another flattened link (Headers -> Versions/Current/Headers,
    # Current -> A): relink until nothing more resolves.
    relinked, changed = 0, True
    while changed:
        changed = False
        for place, target in list(candidates.items()):
            if os.path.exists(os.path.join(os.path.dirname(place), target)):
                os.remove(place)
                os.symlink(target, place)
                del candidates[place]
                relinked += 1
                changed = True
    with open(stamp, "w") as f:
        f.write(sdk)
    print(view)
    print(f"sdk view: {relinked} flattened links made links again", file=sys.stderr)


if __name__ == "__main__":
    main()
