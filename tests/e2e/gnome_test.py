#!/usr/bin/env python3
"""End-to-end tests of the program as a user installs it, in a real GNOME session: GNOME Shell
48 (Debian 13) or 50 (Debian testing) from its Debian folder (gnome_desktop.py), with the real
portal frontend, GNOME's portal backend and shortcuts dialog, and the AppIndicator extension
for the tray, beside a native Wayland terminal that has the keyboard.

The program is installed the way a release is: `cmake --install` into a fresh prefix, that
prefix then moved elsewhere (a tarball unpacked), and started from there. Keys and clicks go
through the outer X server into the shell, as a person's do; GNOME's "Add Keyboard Shortcuts"
dialog is answered from the keyboard, with its Add button's mnemonic (Alt+A). (A click there from
the outer server lands on the dialog's focused row instead, which opens its shortcut editor: the
nested shell's pointer and a native GTK 4 dialog disagree; a person's click is not in question.)

    gnome_test.py --gnome 48|50 --build BUILD --devserver BUILD/tools/devserver/orvel-devserver
                  --webapp webapp [--cmake cmake] [--only TEST...] [--keep]

Exits 77 (a skip) only where no desktop folder can be made or entered at all (no mmdebstrap,
no user namespaces for a user who is not root)."""

import argparse
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvel_e2e import (Program, Runner, closing_check, finish, log, region_pixels,  # noqa: E402
                       stop_process, wait_until, web_app)
from app_test import (Context, call_ok, diagnostics, pill_rect, tray_item, wait_at_top_centre,  # noqa: E402
                      wait_visible)
import compositor_test as shared  # noqa: E402
from desktop_folder import lay_out  # noqa: E402
from gnome_desktop import PORTAL, RELEASES, GnomeDesktop, gnome_missing  # noqa: E402

SKIP = 77
suite = Runner("gnome")
refusal = Runner("gnome_refusal")

SHORTCUT_IDS = ["card", "park", "pill", "timer"]
HOTKEYS = ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H", "Ctrl+Alt+P"]
# GNOME's accent blue, the colour of a dialog's suggested button (the shortcuts dialog's Add).
ACCENT = (53, 132, 228)


def accent_button(shot):
    """The centre of the accent-coloured button on the screen, or None: GNOME's shortcuts
    dialog, when it shows, has one (Add); nothing else in the session is that colour."""
    width, height, data = shot
    xs, ys = [], []
    for y in range(0, height, 2):
        row = y * width * 3
        for x in range(0, width, 2):
            k = row + x * 3
            if abs(data[k] - ACCENT[0]) + abs(data[k + 1] - ACCENT[1]) + \
                    abs(data[k + 2] - ACCENT[2]) < 12:
                xs.append(x)
                ys.append(y)
    if len(xs) < 200:  # a button's worth, at every second pixel
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def bound(ctx):
    s = ctx.c.state()
    return sorted(s["portal"]["bound"]) == SHORTCUT_IDS and s


def start(ctx, name, args=()):
    ctx.app = Program(ctx.d, [ctx.app_path, *args], home=ctx.d.home, name=name)
    ctx.c = ctx.app.connect()
    wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete" and
               ctx.c.eval("card", "return document.readyState") == "complete", 30,
               what="the pill and card pages")
    wait_until(lambda: tray_item(ctx, "line")["text"] != "Orvel", 15, what="the first tray_state")


def quit_program(ctx):
    ctx.c.request("tray quit")
    code = ctx.app.wait(15)
    assert code == 0, f"exit status {code}"


# ---- the first start after the install, at login, while the native window has the keyboard ----

@suite.test
def the_launcher_names_the_moved_program(ctx):
    # The portal finds the program's app id through this entry and drops it when its program
    # is not there: it must name the program where it is now, not where it was installed.
    entry = os.path.join(ctx.d.home, ".local", "share", "applications", "io.orvel.mac.desktop")
    wait_until(lambda: os.path.exists(entry), 10, what=f"the launcher {entry}")
    with open(entry) as f:
        lines = f.read().splitlines()
    assert f"Exec={ctx.app_path}" in [l.split(" %")[0] for l in lines if l.startswith("Exec=")], \
        lines
    assert not [l for l in lines if ctx.staged in l], f"the launcher names {ctx.staged}: {lines}"


@suite.test
def gnome_asks_once_for_the_four_shortcuts(ctx):
    # GNOME's dialog comes up over the session, with the keyboard; Add binds all four.
    try:
        wait_until(lambda: accent_button(ctx.d.screenshot()), 30,
                            what="GNOME's Add Keyboard Shortcuts dialog")
    except AssertionError:
        path = os.path.join(ctx.d.dir, "no-dialog.png")
        ctx.d.screenshot(path)
        raise AssertionError(f"no shortcuts dialog ({path}); the program's state: "
                             f"{ctx.c.state()['portal']}; its errors: {ctx.app.stderr()}")
    time.sleep(1)  # mapped and given the keyboard
    ctx.d.screenshot(os.path.join(ctx.d.dir, "shortcuts-dialog.png"))
    ctx.d.key("alt+a")
    try:
        s = wait_until(lambda: bound(ctx), 20, what="the four shortcuts bound")
    except AssertionError as e:
        raise AssertionError(f"{e}: {ctx.c.state()['portal']}; {ctx.app.stderr()}") from None
    assert s["shortcut_route"] == "portal" and s["key_grabs"] == [], s
    assert sorted(s["hotkeys"]) == HOTKEYS, s
    # The dialog closes with an animation: gone within a few seconds, not at once.
    wait_until(lambda: accent_button(ctx.d.screenshot()) is None, 5, what="the dialog gone")
    ctx.portal_pid = ctx.d.bus_owner(PORTAL)
    assert ctx.portal_pid, "no portal on the bus"
    assert "global shortcuts" not in ctx.app.stderr(), ctx.app.stderr()


@suite.test
def starts_beside_the_native_window(ctx):
    # The shell shows the tray (its AppIndicator extension): the pill alone, and the keyboard
    # back where it was once the dialog has gone.
    s = ctx.c.state()
    assert s["windows"]["pill"]["visible"]
    time.sleep(3)  # past the wait for a tray host
    assert not ctx.c.window("main")["visible"], "the dashboard showed beside a tray"
    assert ctx.c.state()["activation_policy"] == "accessory"
    assert "no tray" not in ctx.app.stderr()
    assert ctx.d.native_has_keyboard(), "the terminal did not get the keyboard back"
    ours = {w["xid"] for w in ctx.c.state()["windows"].values()}
    active = ctx.d.active_x11_window()
    assert active not in ours, f"the program's window {active:#x} is active"


@suite.test
def the_tray_icon_shows_in_the_top_bar(ctx):
    # Right of the clock, left of the system menu, where the extension puts an indicator; the
    # bar is black in every GNOME style, and its own icons are white: ours must be as legible.
    w = ctx.d.width
    area = (w // 2 + 120, 2, w // 2 - 120 - 60, 26)
    before = region_pixels(ctx.terminal_shot, *area)
    path = os.path.join(ctx.d.dir, "top-bar.png")
    now = region_pixels(ctx.d.screenshot(path), *area)
    new = [p for p, q in zip(now, before) if p != q]
    assert len(new) > 20, f"no icon among the top bar's indicators ({path})"
    lit = [p for p in new if min(p) > 180]
    assert len(lit) > 20, f"the icon is not legible on the black bar: its brightest pixel is " \
                          f"{max(new, key=sum)} ({path})"


suite.test(shared.the_pill_sits_at_the_top_centre_above_the_native_window)


def asked_sizes(ctx):
    return ctx.c.eval("pill", "return (window.__orvelCalls || []).filter((c) => c.command === "
                              "'pill_size').map((c) => [c.args.w, c.args.h])")


@suite.test
def the_pill_takes_the_size_its_page_asks(ctx):
    # A running session widens the pill's capsule; the page asks for the new size, and the
    # compositor shows the pill that wide, at the top centre.
    before = len(asked_sizes(ctx))
    ctx.c.request("tray primary")
    wait_until(lambda: tray_item(ctx, "stop")["enabled"], 5, what="the session to start")
    try:
        try:
            w, h = wait_until(lambda: asked_sizes(ctx)[before:][-1:], 5,
                              what="the page asking for a new size")[0]
            wait_until(lambda: tuple(pill_rect(ctx)[2:]) == (w, h), 5,
                       what=f"the pill {w}x{h}")
            wait_at_top_centre(ctx)
        except AssertionError as e:
            raise AssertionError(f"{e}: asked {asked_sizes(ctx)}, the pill is at "
                                 f"{pill_rect(ctx)}") from None
        assert w > 280, f"a running session's capsule is only {w} wide"
        time.sleep(1)  # painted at the new size
        shot = ctx.d.screenshot(os.path.join(ctx.d.dir, "pill-running.png"))
        x, y, _, _ = pill_rect(ctx)
        for edge, strip in (("left", (x + 2, y + 10, 12, h - 20)),
                            ("right", (x + w - 14, y + 10, 12, h - 20))):
            share = shared.changed_share(region_pixels(shot, *strip),
                                         region_pixels(ctx.terminal_shot, *strip))
            assert share > 0.9, f"the pill's {edge} edge at {w} wide shows the terminal " \
                                f"({share:.0%} covered)"
    finally:
        ctx.c.request("tray stop")
        wait_until(lambda: not tray_item(ctx, "stop")["enabled"], 5, what="the session to stop")


for case in (shared.the_pill_takes_no_keyboard_when_clicked,
             shared.the_pill_follows_a_drag_of_its_handle,
             shared.the_card_opens_and_folds_on_a_click_in_the_native_window,
             shared.the_panels_stay_above_a_full_screen_native_window):
    suite.test(case)


@suite.test
def the_shortcuts_work_while_the_native_window_has_the_keyboard(ctx):
    call_ok(ctx, "pill", "pill_show")
    wait_visible(ctx, "pill", True)
    call_ok(ctx, "pill", "card_show", {"show": False})
    wait_visible(ctx, "card", False)
    shared.give_native_the_keyboard(ctx)
    ctx.d.key("ctrl+alt+p")
    wait_visible(ctx, "card", True)
    wait_until(lambda: ctx.c.window("card")["focused"], 5, what="the card to take the keyboard")
    wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                  "document.activeElement.id") == "thought-input", 5,
               what="the thought field focused")
    shared.give_native_the_keyboard(ctx)
    wait_visible(ctx, "card", False)
    for combo, label, shown in (("ctrl+alt+h", "pill", False), ("ctrl+alt+h", "pill", True),
                                ("ctrl+alt+e", "card", True), ("ctrl+alt+e", "card", False)):
        ctx.d.key(combo)
        wait_visible(ctx, label, shown)
    shared.give_native_the_keyboard(ctx)
    ctx.d.key("ctrl+alt+d")
    wait_until(lambda: tray_item(ctx, "stop")["enabled"], 5, what="the session to start")
    ctx.d.key("ctrl+alt+d")
    wait_until(lambda: not tray_item(ctx, "stop")["enabled"], 5, what="the session to stop")
    # The keys went to the portal, not into the terminal: it still has the keyboard.
    assert ctx.d.native_has_keyboard(), "a shortcut took the keyboard from the terminal"


@suite.test
def shortcuts_turned_off_and_on_leave_the_portal_running(ctx):
    call_ok(ctx, "card", "pill_show")
    wait_visible(ctx, "pill", True)
    shared.give_native_the_keyboard(ctx)
    call_ok(ctx, "card", "shortcuts_on", {"on": False})
    wait_until(lambda: ctx.c.state()["hotkeys"] == [], 5, what="the shortcuts off")
    ctx.d.key("ctrl+alt+h")
    time.sleep(1)
    assert ctx.c.window("pill")["visible"], "a shortcut turned off still acts"
    call_ok(ctx, "card", "shortcuts_on", {"on": True})
    wait_until(lambda: sorted(ctx.c.state()["hotkeys"]) == HOTKEYS, 10, what="the shortcuts on")
    shared.give_native_the_keyboard(ctx)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", False)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", True)
    assert accent_button(ctx.d.screenshot()) is None, "GNOME asked again"
    assert ctx.d.bus_owner(PORTAL) == ctx.portal_pid, "the portal was started again"


@suite.test
def a_second_start_asks_nothing(ctx):
    quit_program(ctx)
    ctx.d.click(60, ctx.d.height - 60)
    assert ctx.d.native_has_keyboard(), "the terminal did not take the keyboard"
    start(ctx, "second-start", ["--at-login"])
    # Bound with nobody answering anything: GNOME kept the user's answer.
    try:
        wait_until(lambda: bound(ctx), 20, what="the shortcuts bound again")
    except AssertionError as e:
        path = os.path.join(ctx.d.dir, "second-start.png")
        ctx.d.screenshot(path)
        raise AssertionError(f"{e} ({path}): {ctx.c.state()['portal']}") from None
    assert accent_button(ctx.d.screenshot()) is None, "GNOME asked again"
    assert ctx.d.native_has_keyboard(), "the second start took the keyboard"
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", False)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", True)
    assert ctx.d.bus_owner(PORTAL) == ctx.portal_pid, "the portal was started again"


suite.test(shared.a_second_launch_hands_over)
suite.test(shared.control_q_quits)


# ---- a user who says no, on a desktop of their own ----

def the_dialog(ctx, what):
    try:
        wait_until(lambda: accent_button(ctx.d.screenshot()), 30, what=what)
    except AssertionError:
        path = os.path.join(ctx.d.dir, "no-dialog.png")
        ctx.d.screenshot(path)
        raise AssertionError(f"no shortcuts dialog ({path}): {ctx.c.state()['portal']}; "
                             f"{ctx.app.stderr()}") from None
    time.sleep(1)  # mapped and given the keyboard


@refusal.test
def a_refusal_is_kept_until_the_card_turns_the_shortcuts_on(ctx):
    the_dialog(ctx, "GNOME's Add Keyboard Shortcuts dialog")
    ctx.d.key("alt+c")  # its Cancel button
    try:
        wait_until(lambda: "refused the desktop's shortcuts dialog" in ctx.app.stderr(), 10,
                   what="the refusal said")
    except AssertionError as e:
        raise AssertionError(f"{e}: {ctx.app.stderr()}") from None
    # Nothing bound by the desktop: the keys go to the X server's grabs, which see them while
    # one of Orvel's windows has the keyboard, as the line says.
    s = ctx.c.state()
    assert s["portal"]["bound"] == [], s
    assert s["hotkeys"] == ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+P", "Ctrl+Alt+H"], s
    assert len(s["key_grabs"]) == 4, s
    # The dialog closes with an animation: gone within a few seconds, not at once.
    wait_until(lambda: accent_button(ctx.d.screenshot()) is None, 5, what="the dialog gone")
    # The next start asks nothing and says why.
    quit_program(ctx)
    start(ctx, "after-refusal", ["--at-login"])
    wait_until(lambda: "refused the desktop's shortcuts dialog before" in ctx.app.stderr(), 15,
               what="the earlier refusal said")
    time.sleep(2)  # a dialog would be up by now
    assert accent_button(ctx.d.screenshot()) is None, "GNOME asked again at the next start"
    assert ctx.c.state()["portal"]["bound"] == []
    # Turned off and on in the card, they are asked for once more; Add binds them.
    call_ok(ctx, "card", "shortcuts_on", {"on": False})
    call_ok(ctx, "card", "shortcuts_on", {"on": True})
    the_dialog(ctx, "the dialog asked again from the card")
    ctx.d.key("alt+a")
    wait_until(lambda: bound(ctx), 20, what="the four shortcuts bound")
    ctx.d.click(60, ctx.d.height - 60)
    assert ctx.d.native_has_keyboard(), "the terminal did not take the keyboard"
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", False)
    ctx.d.key("ctrl+alt+h")
    wait_visible(ctx, "pill", True)


# ---- the suite ----

def install_moved(build, cmake, into):
    """A release-style install of `build`: into a fresh prefix, then moved as a user moves an
    unpacked tarball. Returns (the program's path, the prefix it was installed into)."""
    staged = os.path.join(into, "staging", "orvel")
    r = subprocess.run([cmake, "--install", build, "--prefix", staged], capture_output=True,
                       text=True)
    assert r.returncode == 0, f"cmake --install failed: {r.stdout}{r.stderr}"
    moved = os.path.join(into, "unpacked", "Orvel")
    os.makedirs(os.path.dirname(moved))
    shutil.move(staged, moved)
    shutil.rmtree(os.path.join(into, "staging"))
    return os.path.join(moved, "bin", "orvel"), staged


def in_user_namespace(a):
    """For a user who is not root: the suite again as root of a user namespace of its own, with
    a network namespace of its own, so that the session's programs, its portal and the program
    under test are one user there (the portal reads the program's /proc entries, which it may
    not across user namespaces). The desktop's folder is laid out first as the user, in the
    user's own cache (mmdebstrap's unshare mode)."""
    if os.environ.get("ORVEL_E2E_IN_USER_NAMESPACE") == "1":
        return
    base = os.environ.get("ORVEL_DEBIAN_FOLDERS") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "orvel", "debian")
    os.environ["ORVEL_DEBIAN_FOLDERS"] = base
    lay_out(*RELEASES[a.gnome])
    env = dict(os.environ, ORVEL_E2E_IN_USER_NAMESPACE="1", ORVEL_E2E_IN_PRIVATE_NETWORK="1")
    argv = ["unshare", "-U", "-r", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
            sys.executable, *sys.argv]
    os.execvpe(argv[0], argv, env)


def new_desktop(a):
    """A started GNOME desktop; one that fails to come up is told in full and tried once more."""
    for attempt in (1, 2):
        d = GnomeDesktop(a.gnome, width=1600, height=1000, keep=a.keep)
        try:
            return d.__enter__()
        except (RuntimeError, AssertionError):
            traceback.print_exc(file=sys.stdout)
            for name in ("gnome-shell", "session-bus"):
                log(f"the end of {name}.log:")
                log_tail(os.path.join(d.dir, name + ".log"))
            if attempt == 2:
                raise
            log("GNOME did not come up: trying once more on a new desktop")


def log_tail(path, lines=25):
    try:
        with open(path, errors="replace") as f:
            for line in f.read().splitlines()[-lines:]:
                print(f"  {line}", flush=True)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gnome", type=int, required=True, choices=(48, 50))
    ap.add_argument("--build", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--webapp", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    missing = gnome_missing(a.gnome)
    if missing:
        print(f"SKIPPED: GNOME {a.gnome}: {missing}", flush=True)
        sys.exit(SKIP)
    if os.geteuid() != 0:
        in_user_namespace(a)
    passed = failed = 0
    for runner in (suite, refusal):
        p, f = run_on_a_desktop(a, runner)
        passed, failed = passed + p, failed + f
    finish(passed, failed)


def run_on_a_desktop(a, runner):
    """`runner`'s tests on a GNOME desktop of their own: (passed, failed)."""
    if a.only and not {fn.__name__ for fn in runner.tests} & set(a.only):
        return 0, 0
    d = new_desktop(a)
    passed = failed = 0
    try:
        ctx = Context()
        ctx.d = d
        ctx.tray_host, ctx.portal_mode = True, None
        ctx.app_path, ctx.staged = install_moved(a.build, a.cmake, d.dir)
        web_app(d, a.devserver, a.webapp)
        d.start_native("--maximized")
        # The terminal takes a moment to map: click into it until typed commands reach it.
        deadline = time.monotonic() + 20
        while not d.native_has_keyboard(1):
            assert time.monotonic() < deadline, "the terminal never got the keyboard"
            d.click(d.width // 2, d.height // 2)
        d.type_text(shared.FILL)
        time.sleep(1)
        ctx.terminal_shot = d.screenshot()
        start(ctx, "session", ["--at-login"])
        p, f = runner.run(ctx, a.only)
        passed, failed = passed + p, failed + f
        passed, failed = closing_check(d, passed, failed,
                                       f"{runner.name}.diagnostics_are_single_prefixed_lines",
                                       lambda: diagnostics(ctx))
    except BaseException:
        d.keep = True
        log(f"logs kept in {d.dir}")
        raise
    finally:
        if getattr(ctx, "app", None):
            stop_process(ctx.app.proc)
        d.stop()
    return passed, failed


if __name__ == "__main__":
    main()
