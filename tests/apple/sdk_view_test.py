#!/usr/bin/env python3
"""tools/apple/sdk_view.py gives one view of an SDK whatever became of its links.

A tiny SDK with a framework (Versions/Current -> A, the library and Headers through Current) and
a library link (libSystem.tbd -> libSystem.B.tbd) is laid out three ways: with real links, with
links flattened into small files naming their targets, and with links dereferenced into copies.
Each view must hold the same paths with the same contents, and where the SDK had a link (real or
flattened) the view has the same link, since the linker follows re-exports through them.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "apple",
                    "sdk_view.py")
FRAMEWORK = "System/Library/Frameworks/ApplicationServices.framework"
FILES = {
    "usr/lib/libSystem.B.tbd": "--- !tapi-tbd\ninstall-name: /usr/lib/libSystem.B.dylib\n",
    f"{FRAMEWORK}/Versions/A/ApplicationServices.tbd":
        "--- !tapi-tbd\ninstall-name: ApplicationServices\n",
    f"{FRAMEWORK}/Versions/A/Headers/ApplicationServices.h": "#include <CoreGraphics/CoreGraphics.h>\n",
    "SDKSettings.json": '{"Version": "15.0"}\n',
}
LINKS = {  # where: what it names (relative), in an order each names something already there
    f"{FRAMEWORK}/Versions/Current": "A",
    f"{FRAMEWORK}/ApplicationServices.tbd": "Versions/Current/ApplicationServices.tbd",
    f"{FRAMEWORK}/Headers": "Versions/Current/Headers",
    "usr/lib/libSystem.tbd": "libSystem.B.tbd",
}


def real(place, target):
    os.symlink(target, place)


def flattened(place, target):
    with open(place, "w") as f:
        f.write(target)


def dereferenced(place, target):
    source = os.path.join(os.path.dirname(place), target)
    if os.path.isdir(source):
        shutil.copytree(source, place)
    else:
        shutil.copyfile(source, place)


def make_sdk(root, make_link):
    for path, text in FILES.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    for path, target in LINKS.items():
        make_link(os.path.join(root, path), target)


def contents(view):
    """Every file the view reaches, through links, with its text."""
    found = {}
    for folder, _, files in os.walk(view, followlinks=True):
        for name in files:
            path = os.path.join(folder, name)
            if name.startswith(".orvel-sdk-view"):
                continue
            with open(path) as f:
                found[os.path.relpath(path, view)] = f.read()
    return found


class SdkViewTest(unittest.TestCase):
    def test_three_layouts_give_one_view(self):
        views = {}
        with tempfile.TemporaryDirectory() as scratch:
            for layout in (real, flattened, dereferenced):
                sdk = os.path.join(scratch, layout.__name__, "sdk")
                view = os.path.join(scratch, layout.__name__, "view")
                make_sdk(sdk, layout)
                out = subprocess.run([sys.executable, TOOL, sdk, view], capture_output=True,
                                     text=True, check=True).stdout.strip()
                self.assertEqual(out, view)
                views[layout.__name__] = contents(view)
                if layout is not dereferenced:
                    for path, target in LINKS.items():
                        with self.subTest(layout=layout.__name__, link=path):
                            self.assertTrue(os.path.islink(os.path.join(view, path)))
                            self.assertEqual(os.readlink(os.path.join(view, path)), target)
                # A second run over a complete view leaves it as it is.
                again = subprocess.run([sys.executable, TOOL, sdk, view], capture_output=True,
                                       text=True, check=True).stdout.strip()
                self.assertEqual(again, view)
                self.assertEqual(contents(view), views[layout.__name__])
        expected = dict(FILES)
        for path, target in LINKS.items():
            if not os.path.dirname(path).endswith("Versions"):
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
                resolved = resolved.replace("Versions/Current", "Versions/A")
                for name, text in FILES.items():
                    if name == resolved:
                        expected[path] = text
                    elif name.startswith(resolved + "/"):
                        expected[path + name[len(resolved):]] = text
        for name, text in FILES.items():
            if "/Versions/A/" in name:
                expected[name.replace("/Versions/A/", "/Versions/Current/")] = text
        for layout, found in views.items():
            with self.subTest(layout=layout):
                self.assertEqual(found, expected)


if __name__ == "__main__":
    unittest.main()
