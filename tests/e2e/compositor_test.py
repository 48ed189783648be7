#!/usr/bin/env python3
"""End-to-end tests of the real program in a Wayland session of a desktop's own compositor
(GNOME's mutter or Plasma's KWin, nested in Xvfb), as an Xwayland client beside a native Wayland
client (weston-terminal) that has the keyboard. Keys and clicks go through the outer X server into
the compositor, as a person's do.

    compositor_test.py --compositor mutter|kwin --app BUILD/src/gtk/orvel
                       --devserver BUILD/tools/devserver/orvel-devserver --webapp webapp
                       [--only TEST...] [--keep]

Exits 77 (a skip) when the compositor is not installed or cannot run on this machine at all."""

import argparse
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvel_e2e import (Program, Runner, closing_check, finish, log, region_pixels,  # noqa: E402
                       stop_process, wait_until, web_app)
from app_test import (Context, call_ok, diagnostics, element_in_window, pill_rect,  # noqa: E402
                      start_app, wait_at_top_centre, wait_visible)
from compositors import NestedDesktop, compositor_missing  # noqa: E402

SKIP = 77
session = Runner("session")

# Enough '#' to fill the terminal's screen with text, so that what covers it shows in a picture.
FILL = "printf '%0.s#' $(seq 12000); echo\n"


def element_centre(ctx, label, element_id):
    """Where the element's centre is on the session's screen, once the window stands still."""
    rect = element_in_window(ctx, label, element_id)
    p = ctx.c.window(label)["position"]
    return p["x"] + rect[0], p["y"] + rect[1]


def native_spot(ctx):
    """A point of the native terminal that no window of the program covers."""
    covered = []
    for w in ctx.c.state()["windows"].values():
        if w["visible"]:
            covered.append((w["position"]["x"], w["position"]["y"],
                            w["size"]["width"], w["size"]["height"]))
    for y in (ctx.d.height - 60, ctx.d.height // 2, 200):
        for x in range(60, ctx.d.width - 59, 40):
            if not any(cx - 10 <= x < cx + cw + 10 and cy - 10 <= y < cy + ch + 10
                       for cx, cy, cw, ch in covered):
                return x, y
    raise AssertionError("the program covers every spot of the terminal tried")


def give_native_the_keyboard(ctx):
    x, y = native_spot(ctx)
    ctx.d.click(x, y)
    if not ctx.d.native_has_keyboard():
        path = os.path.join(ctx.d.dir, f"no-keyboard-{ctx.d.marks}.png")
        ctx.d.screenshot(path)
        raise AssertionError(f"a click in the terminal at {(x, y)} did not give it the keyboard "
                             f"({path})")


def pill_area(shot, ctx):
    x, y, w, h = pill_rect(ctx)
    return region_pixels(shot, x + 10, y + 6, w - 20, h - 12)


def changed_share(a, b):
    return sum(1 for p, q in zip(a, b) if p != q) / max(1, len(a))


def pill_page_ready(ctx):
    wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete", 15,
               what="the pill page")
    time.sleep(1)  # let it paint


# ---- started at login while the native window has the keyboard ----

@session.test
def starts_beside_the_native_window(ctx):
    s = ctx.c.state()
    assert s["windows"]["pill"]["visible"]
    if ctx.tray_host:
        # Plasma shows the tray: a start at login is the pill alone, and the keyboard stays.
        time.sleep(3)  # past the wait for a tray host
        assert not ctx.c.window("main")["visible"]
        assert ctx.c.state()["activation_policy"] == "accessory"
        assert ctx.d.native_has_keyboard(), "the program took the keyboard at start"
        assert ctx.d.active_x11_window() == 0, "an X11 window is active while the native one is"
    else:
        # GNOME without its tray extension: the dashboard is the way to the program's actions.
        wait_visible(ctx, "main", True, timeout=10)
        assert "no tray on this desktop" in ctx.app.stderr()
        give_native_the_keyboard(ctx)
        assert ctx.d.active_x11_window() == 0, "an X11 window is active while the native one is"


@session.test
def the_pill_sits_at_the_top_centre_above_the_native_window(ctx):
    wait_at_top_centre(ctx)
    # As the compositor recorded it: above, on every workspace, in no taskbar or pager. (KWin
    # says "every workspace" with the desktop number alone, not always with the sticky state.
    # KWin 6.7 shows X11 clients one desktop and names it, 0, for a window it keeps on all of
    # them: there the compositor's own record says so, `on_every_desktop`.)
    every = getattr(ctx, "on_every_desktop", None) or \
        (lambda p: p.get("desktop") == 0xFFFFFFFF)
    try:
        wait_until(lambda: (lambda p: p["above"] and every(p) and
                            p["skip_taskbar"] and p["skip_pager"])(ctx.c.window("pill")), 5,
                   what="the pill's state")
    except AssertionError as e:
        raise AssertionError(f"{e}: {ctx.c.window('pill')}") from None
    pill_page_ready(ctx)
    shot = ctx.d.screenshot(os.path.join(ctx.d.dir, "pill-over-terminal.png"))
    before = pill_area(ctx.terminal_shot, ctx)
    # What was there before the program started is the terminal's text, not an empty desktop.
    assert sum(1 for p in before if sum(p) > 300) > 50, "no terminal text under the pill's place"
    share = changed_share(pill_area(shot, ctx), before)
    assert share > 0.9, f"only {share:.0%} of the pill's place shows the pill"
    assert sum(1 for p in pill_area(shot, ctx) if sum(p) > 500) > 20, "the pill shows no text"


@session.test
def the_pill_takes_no_keyboard_when_clicked(ctx):
    # The page hears the click; the terminal keeps the keyboard.
    ctx.c.eval("pill", "window.__presses = 0; addEventListener('mousedown', () => "
                       "window.__presses++, true); return 1")
    x, y = element_centre(ctx, "pill", "pill-time")
    ctx.d.click(x, y)
    wait_until(lambda: ctx.c.eval("pill", "return window.__presses") == 1, 5,
               what="the click in the pill's page")
    time.sleep(0.5)
    assert not ctx.c.window("pill")["focused"], "the pill took the keyboard"
    assert ctx.d.active_x11_window() != ctx.c.window("pill")["xid"], "the pill became active"
    assert ctx.d.native_has_keyboard(), "the terminal lost the keyboard to the pill"


@session.test
def the_pill_follows_a_drag_of_its_handle(ctx):
    def drags():
        return ctx.c.eval("pill", "return (window.__orvelCalls || [])"
                                  ".filter((c) => c.command === 'start_dragging').length")

    x, y, w, h = pill_rect(ctx)
    sx, sy = element_centre(ctx, "pill", "pill-drag")
    before = drags()
    ctx.d.pointer_to(sx, sy)
    time.sleep(0.1)
    ctx.d.outer("mousedown", 1)
    try:
        wait_until(lambda: drags() > before, 5, what="the start_dragging call")
        time.sleep(0.3)
        for step in range(1, 11):
            ctx.d.pointer_to(sx + 15 * step, sy + 20 * step)
            time.sleep(0.05)
        time.sleep(0.3)
    finally:
        ctx.d.outer("mouseup", 1)
    try:
        wait_until(lambda: pill_rect(ctx)[:2] == (x + 150, y + 200), 5,
                   what=f"the dragged pill at {(x + 150, y + 200)}")
    except AssertionError as e:
        raise AssertionError(f"{e}: it is at {pill_rect(ctx)}") from None
    assert ctx.d.native_has_keyboard(), "the drag took the keyboard from the terminal"
    call_ok(ctx, "pill", "pill_home")
    wait_at_top_centre(ctx)


@session.test
def the_card_opens_and_folds_on_a_click_in_the_native_window(ctx):
    x, y = element_centre(ctx, "pill", "pill-card")
    ctx.d.click(x, y)
    wait_visible(ctx, "card", True)
    px, py, pw, ph = pill_rect(ctx)
    card = ctx.c.window("card")
    assert card["position"]["y"] >= py + ph, (card, pill_rect(ctx))
    give_native_the_keyboard(ctx)
    wait_visible(ctx, "card", False, timeout=5)
    assert ctx.c.window("pill")["visible"]


@session.test
def the_panels_stay_above_a_full_screen_native_window(ctx):
    call_ok(ctx, "pill", "pill_hide")
    wait_visible(ctx, "pill", False)
    full = ctx.d.start_native("--fullscreen", name="full-screen")
    try:
        time.sleep(1.5)  # mapped and laid out full screen
        give_native_the_keyboard(ctx)
        ctx.d.type_text(FILL)
        time.sleep(1)
        without = ctx.d.screenshot()
        call_ok(ctx, "card", "pill_show")
        wait_visible(ctx, "pill", True)
        wait_at_top_centre(ctx)
        # Showing the pill may have moved the keyboard: the full-screen window gets it back, and
        # with it the place a compositor gives its active full-screen window.
        give_native_the_keyboard(ctx)
        time.sleep(1)
        shot = ctx.d.screenshot(os.path.join(ctx.d.dir, "pill-over-full-screen.png"))
        share = changed_share(pill_area(shot, ctx), pill_area(without, ctx))
        assert share > 0.9, f"only {share:.0%} of the pill's place shows the pill over the " \
                            "active full-screen window"
    finally:
        stop_process(full)
        time.sleep(0.5)
        call_ok(ctx, "card", "pill_show")


@session.test
def shortcuts_while_the_native_window_has_the_keyboard(ctx):
    call_ok(ctx, "pill", "card_show", {"show": False})
    wait_visible(ctx, "card", False)
    give_native_the_keyboard(ctx)
    s = wait_until(lambda: (lambda s: s["shortcut_route"] != "deciding" and s)(ctx.c.state()), 20,
                   what="the shortcuts' route decided")
    if ctx.portal_mode:
        # The portal's shortcuts work wherever the keyboard is; the X server grabs no key.
        wait_until(lambda: ctx.c.state()["portal"]["bound"], 20, what="the shortcuts bound")
        s = ctx.c.state()
        assert s["shortcut_route"] == "portal" and s["key_grabs"] == [], s
        ctx.portal.send("press park")
        wait_visible(ctx, "card", True)
        wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                      "document.activeElement.id") == "thought-input", 5,
                   what="the card told to park")
        give_native_the_keyboard(ctx)
        wait_visible(ctx, "card", False)
        ctx.portal.send("press pill")
        wait_visible(ctx, "pill", False)
        ctx.portal.send("press pill")
        wait_visible(ctx, "pill", True)
        # The same keys typed into the native window reach only it.
        ctx.d.key("ctrl+alt+h")
        time.sleep(1)
        assert ctx.c.window("pill")["visible"]
    else:
        # Grabbed keys reach Xwayland only while one of its windows has the keyboard: typed into
        # the native window they do nothing, and the program has said why.
        assert s["shortcut_route"] == "key-grabs", s
        ctx.d.key("ctrl+alt+h")
        time.sleep(1)
        assert ctx.c.window("pill")["visible"], "the grab heard a key typed into the native window"
        assert "reach Orvel only while one of its windows has the keyboard" in ctx.app.stderr()
        call_ok(ctx, "pill", "open_dashboard", {"path": "/"})
        wait_visible(ctx, "main", True)
        main = ctx.c.window("main")
        ctx.d.click(main["position"]["x"] + 20, main["position"]["y"] + main["size"]["height"] - 20)
        wait_until(lambda: ctx.c.window("main")["focused"], 5, what="the dashboard focused")
        ctx.d.key("ctrl+alt+h")
        wait_visible(ctx, "pill", False)
        ctx.d.key("ctrl+alt+h")
        wait_visible(ctx, "pill", True)


@session.test
def a_second_launch_hands_over(ctx):
    give_native_the_keyboard(ctx)
    second = Program(ctx.d, [ctx.app_path], home=ctx.app.home, name="second")
    assert second.wait(20) == 0, second.stderr()
    wait_visible(ctx, "main", True)
    wait_until(lambda: ctx.c.state()["activation_policy"] == "regular", 5)
    assert len(ctx.c.state()["windows"]) == 3


@session.test
def control_q_quits(ctx):
    # Control+Q is the program's own key: a click in the dashboard gives it the keyboard first.
    wait_visible(ctx, "main", True)
    main = ctx.c.window("main")
    ctx.d.click(main["position"]["x"] + 20, main["position"]["y"] + main["size"]["height"] - 20)
    wait_until(lambda: ctx.c.window("main")["focused"], 5, what="the dashboard focused")
    ctx.d.key("ctrl+q")
    code = ctx.app.wait(15)
    assert code == 0, f"exit status {code}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compositor", required=True, choices=("mutter", "kwin"))
    ap.add_argument("--app", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--webapp", required=True)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    missing = compositor_missing(a.compositor)
    if missing:
        print(f"SKIPPED: {a.compositor} {missing}", flush=True)
        sys.exit(SKIP)
    # A nested compositor on a busy machine has died in a run now and then without a cause found:
    # only then (a process of the desktop itself ended under the suite) is the suite run once
    # more on a new desktop, the first run told in full above it. The program's own failures
    # count as they are.
    died = []
    try:
        passed, failed = run_suite(a, died)
    except Exception:
        traceback.print_exc(file=sys.stdout)
        passed, failed = 0, 1
    if failed and died:
        log(f"FIRST RUN FAILED ({failed} failed) and the desktop died under it ({', '.join(died)}):"
            " running the suite once more on a new desktop")
        passed, failed = run_suite(a, [])
    finish(passed, failed)


def run_suite(a, died):
    """One run of the suite on a desktop of its own: (passed, failed); the names of the
    desktop's own processes that ended before its end are added to `died`."""
    # Plasma shows tray icons itself and its portal has GlobalShortcuts (here the stand-in of a
    # 1.21+ portal); Debian's GNOME shows no tray icon without its extension and its portal (the
    # real one, started by the bus) has no GlobalShortcuts. The screen is larger than the
    # dashboard, so that the terminal shows beside it.
    plasma = a.compositor == "kwin"
    d = NestedDesktop(a.compositor, width=1600, height=1000, keep=a.keep, tray_host=plasma)
    try:
        d.__enter__()
    except RuntimeError as e:
        # The compositor itself would not run here (no usable rendering path, a refused
        # capability): nothing of the program was tried.
        print(f"SKIPPED: {a.compositor} cannot run on this machine: {e}", flush=True)
        log_tail(os.path.join(d.dir, a.compositor + ".log"))
        sys.exit(SKIP)
    desktop = list(d.procs)  # the X servers, the compositor, the bus: not the program
    passed = failed = 0
    try:
        ctx = Context()
        ctx.d, ctx.app_path = d, a.app
        ctx.tray_host = plasma
        ctx.portal_mode = "v2" if plasma else None
        web_app(d, a.devserver, a.webapp)
        if ctx.portal_mode:
            ctx.portal = d.portal(ctx.portal_mode)
        d.start_native("--maximized")
        # The terminal takes a moment to map: click into it until typed commands reach it.
        deadline = time.monotonic() + 20
        while not d.native_has_keyboard(1):
            assert time.monotonic() < deadline, "the terminal never got the keyboard"
            d.click(d.width // 2, d.height // 2)
        d.type_text(FILL)
        time.sleep(1)
        ctx.terminal_shot = d.screenshot()
        start_app(ctx, d, ["--at-login"], "session")
        p, f = session.run(ctx, a.only)
        passed, failed = passed + p, failed + f
        passed, failed = closing_check(d, passed, failed,
                                       "session.diagnostics_are_single_prefixed_lines",
                                       lambda: diagnostics(ctx))
    except BaseException:
        d.keep = True
        log(f"logs kept in {d.dir}")
        raise
    finally:
        died += [name for name, p in desktop if p.poll() is not None]
        d.stop()
    return passed, failed


def log_tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            for line in f.read().splitlines()[-lines:]:
                print(f"  {line}", flush=True)
    except OSError:
        pass


if __name__ == "__main__":
    main()
