#!/usr/bin/env python3
"""What a running Mac program shows, read from the window server (no permission needed).

Lists the on-screen windows a process owns (CGWindowListCopyWindowInfo: layer, bounds, alpha) and
waits until exactly one of them is at the expected level and visible (the pill, at the panels'
level), with no window at the normal level (the dashboard, hidden at a start at login), and
still so two seconds later. Windows at other levels (the status item's, at the status bar's) are
listed and allowed. Exits 0 when so, 1 when the wait ran out, printing what was on screen.

    windows.py --pid PID --wait SECONDS --expect-level LEVEL
    windows.py --self-test      (the choice of windows, on a table of cases; runs anywhere)
"""
import argparse
import ctypes
import sys
import time

ON_SCREEN_ONLY = 1 << 0  # kCGWindowListOptionOnScreenOnly
EXCLUDE_DESKTOP = 1 << 4  # kCGWindowListExcludeDesktopElements
NUMBER_SINT64 = 4  # kCFNumberSInt64Type
NUMBER_DOUBLE = 13  # kCFNumberDoubleType
NORMAL_LEVEL = 0  # kCGNormalWindowLevel
CF = CG = None
OWNER_PID = LAYER = BOUNDS = ALPHA = ON_SCREEN = None


class CGRect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double),
                ("width", ctypes.c_double), ("height", ctypes.c_double)]


def load():
    """CoreFoundation and CoreGraphics, with the prototypes and keys used here (on a Mac only)."""
    global CF, CG, OWNER_PID, LAYER, BOUNDS, ALPHA, ON_SCREEN
    CF = ctypes.CDLL("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation")
    CG = ctypes.CDLL("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics")
    CG.CGWindowListCopyWindowInfo.restype = ctypes.c_void_p
    CG.CGWindowListCopyWindowInfo.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
    CG.CGRectMakeWithDictionaryRepresentation.restype = ctypes.c_bool
    CG.CGRectMakeWithDictionaryRepresentation.argtypes = [ctypes.c_void_p, ctypes.POINTER(CGRect)]
    CF.CFArrayGetCount.restype = ctypes.c_long
    CF.CFArrayGetCount.argtypes = [ctypes.c_void_p]
    CF.CFArrayGetValueAtIndex.restype = ctypes.c_void_p
    CF.CFArrayGetValueAtIndex.argtypes = [ctypes.c_void_p, ctypes.c_long]
    CF.CFDictionaryGetValue.restype = ctypes.c_void_p
    CF.CFDictionaryGetValue.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    CF.CFNumberGetValue.restype = ctypes.c_bool
    CF.CFNumberGetValue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    CF.CFBooleanGetValue.restype = ctypes.c_bool
    CF.CFBooleanGetValue.argtypes = [ctypes.c_void_p]
    CF.CFRelease.argtypes = [ctypes.c_void_p]

    def key(name):
        """One of CoreGraphics' exported CFString keys (kCGWindowLayer, ...)."""
        return ctypes.c_void_p.in_dll(CG, name).value

    OWNER_PID, LAYER, BOUNDS, ALPHA, ON_SCREEN = (key(k) for k in (
        "kCGWindowOwnerPID", "kCGWindowLayer", "kCGWindowBounds", "kCGWindowAlpha",
        "kCGWindowIsOnscreen"))


def number(info, k, kind):
    ref = CF.CFDictionaryGetValue(info, k)
    if not ref:
        return None
    value = ctypes.c_int64() if kind == NUMBER_SINT64 else ctypes.c_double()
    return value.value if CF.CFNumberGetValue(ref, kind, ctypes.byref(value)) else None


def windows_of(pid):
    """The on-screen windows `pid` owns, as dicts: level, x, y, width, height, alpha."""
    found = []
    listed = CG.CGWindowListCopyWindowInfo(ON_SCREEN_ONLY | EXCLUDE_DESKTOP, 0)
    if not listed:
        return found
    try:
        for i in range(CF.CFArrayGetCount(listed)):
            info = CF.CFArrayGetValueAtIndex(listed, i)
            if number(info, OWNER_PID, NUMBER_SINT64) != pid:
                continue
            rect = CGRect()
            bounds = CF.CFDictionaryGetValue(info, BOUNDS)
            if bounds:
                CG.CGRectMakeWithDictionaryRepresentation(bounds, ctypes.byref(rect))
            shown = CF.CFDictionaryGetValue(info, ON_SCREEN)
            found.append({
                "level": number(info, LAYER, NUMBER_SINT64),
                "x": rect.x, "y": rect.y, "width": rect.width, "height": rect.height,
                "alpha": number(info, ALPHA, NUMBER_DOUBLE),
                # Listed on screen only; the key, optional, can only confirm it.
                "onscreen": bool(CF.CFBooleanGetValue(shown)) if shown else True,
            })
    finally:
        CF.CFRelease(listed)
    return found


def as_expected(windows, level):
    panels = [w for w in windows if w["level"] == level and w["onscreen"] and (w["alpha"] or 0) > 0
              and w["width"] > 0 and w["height"] > 0]
    normal = [w for w in windows if w["level"] == NORMAL_LEVEL]
    return len(panels) == 1 and not normal


def self_test():
    def w(level, width=200.0, height=40.0, alpha=1.0, onscreen=True):
        return {"level": level, "x": 0.0, "y": 0.0, "width": width, "height": height,
                "alpha": alpha, "onscreen": onscreen}
    cases = [  # (windows, as expected)
        ([w(1000)], True),
        ([w(1000), w(25, 30, 22)], True),            # the status item's beside it
        ([], False),                                 # nothing shown yet
        ([w(1000), w(1000)], False),                 # the card shown too
        ([w(1000), w(0, 900, 600)], False),          # the dashboard shown at a login start
        ([w(1000, alpha=0.0)], False),               # transparent
        ([w(1000, width=0.0)], False),               # no size yet
        ([w(1000, onscreen=False)], False),
        ([w(3)], False),                             # another level
    ]
    wrong = [i for i, (windows, want) in enumerate(cases) if as_expected(windows, 1000) != want]
    if wrong:
        sys.exit(f"[windows] self-test: cases {wrong} chosen wrongly")
    print(f"[windows] the start step's choice of windows: {len(cases)} cases")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int)
    ap.add_argument("--wait", type=float, default=30)
    ap.add_argument("--expect-level", type=int)
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        self_test()
        return
    if args.pid is None or args.expect_level is None:
        ap.error("--pid and --expect-level are needed")
    load()
    deadline = time.monotonic() + args.wait
    while True:
        windows = windows_of(args.pid)
        if as_expected(windows, args.expect_level):
            # Still so a moment later: nothing else is on its way.
            time.sleep(2)
            windows = windows_of(args.pid)
            break
        if time.monotonic() > deadline:
            break
        time.sleep(0.5)
    for w in windows:
        print("[windows] pid {}: level {level}, {width:.0f}x{height:.0f} at ({x:.0f}, {y:.0f}), "
              "alpha {alpha}, on screen {onscreen}".format(args.pid, **w))
    if not as_expected(windows, args.expect_level):
        print(f"[windows] pid {args.pid}: not one visible window at level {args.expect_level} "
              f"with none at the normal level", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
