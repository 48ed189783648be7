#!/usr/bin/env python3
"""End-to-end tests of the program in a real Plasma session from a Debian folder (Plasma 6.3 from
Debian 13, 6.7 from Debian testing; see plasma.py): KWin nested in Xvfb with its Xwayland, the
folder's portal with KDE's backend and KWin's kglobalaccel, kded's StatusNotifierWatcher, and a
native Wayland terminal that has the keyboard. The program is installed as a release is (`cmake
--install` into a fresh prefix, that prefix then moved, as a user unpacks it) and started from
there. Keys and clicks go through the outer X server into KWin, as a person's do; KDE's consent
dialog is answered the same way.

    plasma_test.py --plasma 6.3|6.7 --build BUILD [--cmake CMAKE]
                   --devserver BUILD/tools/devserver/orvel-devserver --webapp webapp
                   [--only TEST...] [--keep]

Exits 77 (a skip) only where no folder can be entered at all (a missing tool, no root)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvel_e2e import Program, Runner, closing_check, finish, log, wait_until, web_app  # noqa: E402
from app_test import Context, call_ok, diagnostics, pill_rect, tray_item, wait_visible  # noqa: E402
import compositor_test as nested  # noqa: E402
from plasma import PORTAL, WATCHER, PlasmaDesktop, folder_for, folder_missing  # noqa: E402

SKIP = 77
session = Runner("plasma")

# What KDE shows when the program binds its shortcuts, by version: 6.4 and later ask in a dialog
# of the portal's own for the shortcuts it has not seen; up to 6.3 the portal binds at once and
# opens System Settings' shortcut page, at every bind.
CONSENT = {"6.3": None, "6.7": "Global Shortcuts Requested"}
SHOWN = {"6.3": [("systemsettings", "Shortcuts — System Settings")],
         "6.7": [("org.freedesktop.impl.portal.desktop.kde", "Global Shortcuts Requested")]}


def native_keyboard(ctx):
    nested.give_native_the_keyboard(ctx)


def kde_windows(ctx, cls=None, caption=None):
    return [w for w in ctx.d.windows()
            if (cls is None or w["class"] == cls) and (caption is None or w["caption"] == caption)]


def kdes_own_windows(ctx):
    """KWin's windows other than the native terminals' and the program's."""
    return [w for w in ctx.d.windows()
            if w["class"] not in ("Orvel", "org.freedesktop.weston.wayland-terminal")]


def answer_kde(ctx):
    """Does what a user does with what KDE shows for a bind, and returns it as [(class,
    caption)]: 6.4 and later ask in a dialog of the portal's own, accepted with Return; up to 6.3
    the portal binds at once and opens System Settings' shortcut page, closed with Alt+F4 (KWin's
    own key) as whatever it is."""
    caption = CONSENT[ctx.version]
    if caption:
        wait_until(lambda: kde_windows(ctx, caption=caption), 30, 0.5,
                   what=f"KDE's \"{caption}\" dialog")
        ctx.d.screenshot(os.path.join(ctx.d.dir, f"consent-{ctx.binds}.png"))
        wait_until(lambda: kde_windows(ctx, caption=caption)[0]["active"], 10, 0.5,
                   what="the consent dialog active")
        shown = [(w["class"], w["caption"]) for w in kdes_own_windows(ctx)]
        ctx.d.key("Return")
        wait_until(lambda: not kde_windows(ctx, caption=caption), 10, 0.5,
                   what="the consent dialog gone")
    else:
        windows = wait_until(lambda: kdes_own_windows(ctx), 30, 0.5,
                             what="the window KDE's portal opens at a bind")
        ctx.d.screenshot(os.path.join(ctx.d.dir, f"at-bind-{ctx.binds}.png"))
        wait_until(lambda: any(w["active"] for w in kdes_own_windows(ctx)), 10, 0.5,
                   what="KDE's window active")
        shown = [(w["class"], w["caption"]) for w in windows]
        ctx.d.key("alt+F4")
        wait_until(lambda: not kdes_own_windows(ctx), 10, 0.5, what="KDE's window closed")
    ctx.binds += 1
    log(f"Plasma {ctx.version} showed at this bind: {shown}")
    assert shown == SHOWN[ctx.version], shown
    return shown


def bound_through_the_portal(ctx):
    wait_until(lambda: ctx.c.state()["shortcut_route"] != "deciding", 20,
               what="the shortcuts' route decided")
    try:
        wait_until(lambda: ctx.c.state()["portal"]["bound"], 20, what="the shortcuts bound")
    except AssertionError as e:
        raise AssertionError(f"{e}: {ctx.c.state()}\n{ctx.app.stderr()}") from None
    s = ctx.c.state()
    assert s["shortcut_route"] == "portal" and s["key_grabs"] == [], s
    assert sorted(s["hotkeys"]) == ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H", "Ctrl+Alt+P"], s


def the_four_keys_work_from_the_native_window(ctx):
    """Each shortcut, typed while the native terminal has the keyboard, reaches the program."""
    native_keyboard(ctx)
    ctx.d.key("ctrl+alt+p")
    wait_visible(ctx, "card", True)
    wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                  "document.activeElement.id") == "thought-input", 5,
               what="the card's field focused")
    native_keyboard(ctx)
    wait_visible(ctx, "card", False)
    ctx.d.key("ctrl+alt+e")
    wait_visible(ctx, "card", True)
    native_keyboard(ctx)
    wait_visible(ctx, "card", False)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", False)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", True)
    running = tray_item(ctx, "stop")["enabled"]
    ctx.d.key("ctrl+alt+d")
    wait_until(lambda: tray_item(ctx, "stop")["enabled"] != running, 5, what="the timer toggled")
    ctx.d.key("ctrl+alt+d")
    wait_until(lambda: tray_item(ctx, "stop")["enabled"] == running, 5,
               what="the timer toggled back")
    assert ctx.d.native_has_keyboard(), "a shortcut took the keyboard from the terminal"


@session.test
def shortcuts_through_kdes_portal_after_one_consent(ctx):
    ctx.shown_at_start = answer_kde(ctx)
    bound_through_the_portal(ctx)
    the_four_keys_work_from_the_native_window(ctx)


@session.test
def the_tray_item_is_registered_with_kdes_watcher(ctx):
    out = ctx.d.bus_property(WATCHER, "/StatusNotifierWatcher", WATCHER,
                             "RegisteredStatusNotifierItems")
    items = re.findall(r"'([^']+)'", out)
    assert len(items) == 1, f"the watcher has {items}"
    service, path = items[0].split("/", 1)
    assert ctx.d.bus_owner(service) == ctx.app.proc.pid, (service, ctx.app.proc.pid)
    title = ctx.d.bus_property(service, "/" + path, "org.kde.StatusNotifierItem", "Title")
    assert title == "(<'Orvel'>,)", title
    status = ctx.d.bus_property(service, "/" + path, "org.kde.StatusNotifierItem", "Status")
    assert status == "(<'Active'>,)", status


@session.test
def shortcuts_off_and_on_keep_the_portal_and_ask_nothing(ctx):
    portal = ctx.d.bus_owner(PORTAL)
    backend = ctx.d.bus_owner("org.freedesktop.impl.portal.desktop.kde")
    assert portal and backend
    call_ok(ctx, "card", "shortcuts_on", {"on": False})
    assert ctx.c.state()["hotkeys"] == []
    native_keyboard(ctx)
    ctx.d.key("ctrl+alt+h")
    time.sleep(1)
    assert ctx.c.window("pill")["visible"], "a shortcut switched off still acted"
    call_ok(ctx, "card", "shortcuts_on", {"on": True})
    time.sleep(2)
    if CONSENT[ctx.version]:
        assert not kdes_own_windows(ctx), "asked again for the same keys"
    elif kdes_own_windows(ctx):
        answer_kde(ctx)  # this portal opens System Settings at every bind
    bound_through_the_portal(ctx)
    native_keyboard(ctx)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", False)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", True)
    assert ctx.d.bus_owner(PORTAL) == portal, "the portal was started again (it crashed)"
    assert ctx.d.bus_owner("org.freedesktop.impl.portal.desktop.kde") == backend, \
        "KDE's portal backend was started again (it crashed)"


@session.test
def a_second_start_asks_nothing_and_binds(ctx):
    portal = ctx.d.bus_owner(PORTAL)
    restart(ctx, "second")
    if CONSENT[ctx.version]:
        bound_through_the_portal(ctx)
        time.sleep(2)
        assert not kdes_own_windows(ctx), "asked again at a second start"
    else:
        # Up to 6.3 KDE shows the same at every start: what it is goes to the log (and README).
        assert answer_kde(ctx) == ctx.shown_at_start
        bound_through_the_portal(ctx)
    assert ctx.d.bus_owner(PORTAL) == portal, "the portal was started again (it crashed)"


# The cases of the nested Debian 12 session, on the second start: the keyboard stays with the
# native window (given back to it where KDE showed a window of its own), the pill at the top
# centre above it, a click on it, a drag of its handle, the card folding, the panels above a
# full-screen native window.
for case in (nested.starts_beside_the_native_window,
             nested.the_pill_sits_at_the_top_centre_above_the_native_window,
             nested.the_pill_takes_no_keyboard_when_clicked,
             nested.the_pill_follows_a_drag_of_its_handle,
             nested.the_card_opens_and_folds_on_a_click_in_the_native_window,
             nested.the_panels_stay_above_a_full_screen_native_window):
    session.test(case)


@session.test
def the_pill_stays_on_every_virtual_desktop(ctx):
    # As KWin keeps it, and as a switch to the other desktop (whose pager a user clicks) shows.
    x, y, w, h = pill_rect(ctx)
    mine = [k for k in ctx.d.windows()
            if k["pid"] == ctx.app.proc.pid and (k["x"], k["y"], k["width"], k["height"]) ==
            (x, y, w, h)]
    assert len(mine) == 1, ctx.d.windows()
    ctx.d.switch_desktop(1)
    try:
        time.sleep(1)
        shot = ctx.d.screenshot(os.path.join(ctx.d.dir, "pill-on-desktop-2.png"))
        lit = sum(1 for p in nested.pill_area(shot, ctx) if sum(p) > 500)
        assert mine[0]["onAllDesktops"] and lit > 20, \
            f"the pill is not on the second desktop: KWin has {mine[0]}, {lit} lit pixels there"
    finally:
        ctx.d.switch_desktop(0)


@session.test
def the_four_keys_work_after_the_second_start(ctx):
    the_four_keys_work_from_the_native_window(ctx)


# Then a launch while it runs hands over to it, and Control+Q in the dashboard quits.
session.test(nested.a_second_launch_hands_over)
session.test(nested.control_q_quits)


# On a desktop of its own where KDE asks (6.4 and later): the user cancels the dialog.
refusal = Runner("plasma.refusal")


@refusal.test
def a_cancelled_dialog_is_kept_and_asked_again_only_from_the_card(ctx):
    caption = CONSENT[ctx.version]
    wait_until(lambda: kde_windows(ctx, caption=caption), 30, 0.5,
               what=f"KDE's \"{caption}\" dialog")
    wait_until(lambda: kde_windows(ctx, caption=caption)[0]["active"], 10, 0.5,
               what="the consent dialog active")
    ctx.d.key("Escape")
    wait_until(lambda: not kde_windows(ctx, caption=caption), 10, 0.5,
               what="the consent dialog gone")
    wait_until(lambda: "refused the desktop's shortcuts dialog" in ctx.app.stderr(), 10,
               what="the refusal told")
    assert ctx.c.state()["portal"]["bound"] == [], ctx.c.state()["portal"]
    # The next start asks nothing.
    restart(ctx, "after-refusal")
    time.sleep(4)
    assert not kdes_own_windows(ctx), "asked again at the start after a refusal"
    # Shortcuts switched off and on from the card: asked once more; accepted, they work. (KDE's
    # dialog asks only for shortcuts it has not seen: a cancelled one keeps them, unbound.)
    call_ok(ctx, "card", "shortcuts_on", {"on": False})
    call_ok(ctx, "card", "shortcuts_on", {"on": True})
    try:
        shown = wait_until(lambda: kdes_own_windows(ctx), 20, 0.5, what="KDE asking again")
    except AssertionError as e:
        raise AssertionError(f"{e}: switched off and on from the card, the shortcuts were not "
                             "asked for again\n" + ctx.app.stderr()) from None
    assert [w["caption"] for w in shown] == [CONSENT[ctx.version]], shown
    answer_kde(ctx)
    bound_through_the_portal(ctx)
    native_keyboard(ctx)
    ctx.d.key("ctrl+alt+p")
    wait_visible(ctx, "card", True)
    wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                  "document.activeElement.id") == "thought-input", 5,
               what="the card's field focused")


def restart(ctx, name):
    """Quit from the tray, then a start again. (On KWin 6.7 the new start's pill is now and then
    left unmanaged: mapped, with no WM_STATE, in no client list, never shown; about 1 start in
    10 to 25 here, with or without a pause after the quit. The cases after it then fail.)"""
    ctx.c.request("tray quit")
    assert ctx.app.wait(15) == 0
    start(ctx, name)


def start(ctx, name):
    """A start at login from the unpacked install, with the session's home."""
    ctx.app = Program(ctx.d, [ctx.app_path, "--at-login"], home=ctx.d.home, name=name)
    ctx.c = ctx.app.connect()
    wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete" and
               ctx.c.eval("card", "return document.readyState") == "complete", 30,
               what="the pill and card pages")
    wait_until(lambda: tray_item(ctx, "line")["text"] != "Orvel", 15, what="the first tray_state")


def release_install(cmake, build, where):
    """The program installed from `build` as a release installs it, then moved to `where`."""
    stage = where + ".stage"
    r = subprocess.run([cmake, "--install", build, "--prefix", stage], capture_output=True,
                       text=True)
    if r.returncode != 0:
        raise AssertionError(f"cmake --install failed: {r.stdout}{r.stderr}")
    shutil.move(stage, where)
    return os.path.join(where, "bin", "orvel")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plasma", required=True, choices=("6.3", "6.7"))
    ap.add_argument("--build", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--webapp", required=True)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    missing = folder_missing()
    if missing:
        print(f"SKIPPED: Plasma {a.plasma}: {missing}", flush=True)
        sys.exit(SKIP)
    started = time.monotonic()
    folder = folder_for(a.plasma)
    log(f"the folder took {time.monotonic() - started:.0f} s")
    # A desktop that does not come up is tried once more on a new one; the program's own
    # assertions never are.
    passed = failed = 0
    phases = [(session, "session", True)]
    if CONSENT[a.plasma]:
        phases.append((refusal, "refusal", False))
    for runner, name, shot in phases:
        if a.only and not any(fn.__name__ in a.only for fn in runner.tests):
            continue
        try:
            p, f = run_suite(a, folder, runner, name, shot)
        except DesktopDidNotStart as e:
            log(f"FIRST DESKTOP DID NOT START ({e}): once more on a new desktop")
            p, f = run_suite(a, folder, runner, name, shot)
        passed, failed = passed + p, failed + f
    finish(passed, failed)


class DesktopDidNotStart(Exception):
    pass


def run_suite(a, folder, runner, name, shot):
    """`runner`'s tests on a desktop of their own, the program started from a fresh unpacked
    install beside the native terminal (filled with text first where `shot`): (passed, failed)."""
    d = PlasmaDesktop(folder, a.plasma, width=1600, height=1000, keep=a.keep)
    try:
        d.__enter__()
    except (RuntimeError, AssertionError) as e:
        traceback.print_exc(file=sys.stdout)
        raise DesktopDidNotStart(e) from None
    passed = failed = 0
    try:
        ctx = Context()
        ctx.d, ctx.version = d, a.plasma
        ctx.tray_host, ctx.portal_mode, ctx.binds = True, None, 0
        if a.plasma == "6.7":
            # KWin 6.7 names the one desktop it shows X11 clients (0) for a window on all of its
            # own: what it keeps is read from KWin, the window at the pill's place being the pill.
            ctx.on_every_desktop = lambda p: p.get("desktop") == 0 and any(
                k["pid"] == ctx.app.proc.pid and k["onAllDesktops"] and
                (k["x"], k["y"], k["width"], k["height"]) ==
                (p["position"]["x"], p["position"]["y"], p["size"]["width"], p["size"]["height"])
                for k in d.windows())
        ctx.app_path = release_install(a.cmake, a.build, os.path.join(d.dir, "unpacked", "Orvel"))
        web_app(d, a.devserver, a.webapp)
        d.start_native("--maximized")
        deadline = time.monotonic() + 20
        while not d.native_has_keyboard(1):
            if time.monotonic() > deadline:
                raise DesktopDidNotStart("the terminal never got the keyboard")
            d.click(d.width // 2, d.height // 2)
        if shot:
            d.type_text(nested.FILL)
            time.sleep(1)
            ctx.terminal_shot = d.screenshot()
        start(ctx, name)
        passed, failed = runner.run(ctx, a.only)
        passed, failed = closing_check(d, passed, failed,
                                       f"{runner.name}.diagnostics_are_single_prefixed_lines",
                                       lambda: diagnostics(ctx))
    except BaseException:
        d.keep = True
        log(f"logs kept in {d.dir}")
        raise
    finally:
        d.stop()
    return passed, failed


if __name__ == "__main__":
    main()
