#!/usr/bin/env python3
"""End-to-end tests of the real program on a private X desktop with the development web app:
page calls of every command and their effects on real windows, the command ACL, navigation on
real clicks, global shortcuts, outside clicks, workspaces, the tray and the login item."""

import argparse
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvel_e2e import (Desktop, DevServer, Program, Runner, closing_check, descendants, finish, free_port, log,  # noqa: E402
                       port_answers, region_pixels, stop_process, wait_until, web_app)

ORIGIN = "http://localhost:5173"
HOME_OFFSET = 48  # the pill's distance from the top of the screen
session = Runner("app")
at_login = Runner("app_at_login")
restarts = Runner("app_restarts")


class Context:
    pass


def pill_rect(ctx):
    p = ctx.c.window("pill")
    return p["position"]["x"], p["position"]["y"], p["size"]["width"], p["size"]["height"]


def wait_visible(ctx, label, visible=True, timeout=10):
    wait_until(lambda: ctx.c.window(label)["visible"] == visible, timeout,
               what=f"{label} {'shown' if visible else 'hidden'}")


def wait_at_top_centre(ctx, timeout=10):
    def placed():
        x, y, w, h = pill_rect(ctx)
        return abs(x + w / 2 - ctx.d.width / 2) <= 1 and y == HOME_OFFSET
    try:
        wait_until(placed, timeout, what="the pill at the top centre")
    except AssertionError as e:
        raise AssertionError(f"{e}: the pill is at {pill_rect(ctx)}") from None


def tray(ctx):
    return ctx.c.state()["tray"]["orvel"]


def tray_item(ctx, item_id):
    return next(i for i in tray(ctx)["items"] if i["id"] == item_id)


def host_item(ctx):
    """The program's tray item as the desktop's panel reads it over D-Bus (the tray host)."""
    items = [i for i in ctx.d.tray_items() if i["id"] == "orvel"]
    assert len(items) == 1, items
    return items[0]


def host_menu(ctx):
    """The tray menu's visible entries as the panel shows them: (label, enabled), "-" for a
    separator."""
    return ["-" if e["type"] == "separator" else (e["label"], e["enabled"])
            for e in host_item(ctx)["menu"] if e["visible"]]


def host_click(ctx, label):
    """A click on the tray menu's entry `label` in the desktop's panel."""
    reply = ctx.d.tray_click(label)
    assert reply["ok"], reply


def call_ok(ctx, label, command, args=None):
    kind, value = ctx.c.invoke(label, command, args)
    assert kind == "ok", f"{command} from {label}: {value}"
    return value


def load(ctx, label, url, ready="document.readyState === 'complete'", timeout=15):
    # The view reports the new address before the old document goes: ask the page itself.
    ctx.c.request(f"load {label} {url}")
    wait_until(lambda: ctx.c.eval(label, "return location.href === %s && (%s)" % (
        json.dumps(url), ready)), timeout, what=f"{url} in {label}")


def element_in_window(ctx, label, element_id):
    """Where the element's centre is in its window, once the window stands still: a window the
    window manager is still placing would take a click somewhere else."""
    last = None
    for _ in range(50):
        now = ctx.c.window(label)
        now = (now["visible"], now["position"], now["size"])
        if now == last and now[0]:
            break
        last = now
        time.sleep(0.1)
    return ctx.c.eval(label, "const r = document.getElementById(%s).getBoundingClientRect();"
                      " return [r.left + r.width / 2, r.top + r.height / 2];" % json.dumps(element_id))


def click_element(ctx, label, element_id, button=1):
    rect = element_in_window(ctx, label, element_id)
    xid = ctx.c.window(label)["xid"]
    ctx.d.xdotool("mousemove", "--window", xid, "--sync", int(rect[0]), int(rect[1]))
    ctx.d.xdotool("click", button)


def root_point(ctx):
    """A point of the desktop that no window of the program covers."""
    s = ctx.c.state()
    covered = []
    for w in s["windows"].values():
        if w["visible"]:
            covered.append((w["position"]["x"], w["position"]["y"],
                            w["size"]["width"], w["size"]["height"]))
    for x, y in ((5, ctx.d.height - 5), (ctx.d.width - 5, ctx.d.height - 5), (5, 5),
                 (ctx.d.width - 5, 5)):
        if not any(cx <= x < cx + cw and cy <= y < cy + ch for cx, cy, cw, ch in covered):
            return x, y
    raise AssertionError("no free spot on the desktop")


# ---- first start ----

@session.test
def login_entry_written_at_first_start(ctx):
    # The launcher's name and icon: a login start and a launcher start are one application.
    entry = os.path.join(ctx.app.home, ".config", "autostart", "io.orvel.mac.desktop")
    icon = os.path.join(ctx.app.home, ".local", "share", "io.orvel.mac", "orvel.png")
    with open(entry) as f:
        text = f.read()
    assert f"Exec={os.path.realpath(ctx.app_path)} --at-login\n" in text, text
    assert "Type=Application\n" in text and "Name=Orvel\n" in text
    assert f"Icon={icon}\n" in text and "X-GNOME-Autostart-enabled=true\n" in text, text
    assert not os.path.exists(os.path.join(ctx.app.home, ".config", "autostart", "Orvel.desktop"))
    marker = os.path.join(ctx.app.home, ".local", "share", "io.orvel.mac", "login-item-chosen")
    assert os.path.exists(marker)
    assert ctx.c.state()["login_item"] is True


@session.test
def the_launcher_names_the_running_program(ctx):
    # Where desktops and portals look for the application id: the program where it runs now,
    # an icon that exists, the four actions.
    entry = os.path.join(ctx.app.home, ".local", "share", "applications", "io.orvel.mac.desktop")
    with open(entry) as f:
        text = f.read()
    program = os.path.realpath(ctx.app_path)
    icon = os.path.join(ctx.app.home, ".local", "share", "io.orvel.mac", "orvel.png")
    lines = text.splitlines()
    assert [l for l in lines if l.startswith("Exec=")] == [f"Exec={program}"] + [
        f"Exec={program} --action {a}" for a in ("park", "card", "pill", "timer")], text
    assert f"Icon={icon}" in lines and "Actions=park;card;pill;timer;" in lines, text
    with open(icon, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


@session.test
def windows_and_panels_at_start(ctx):
    s = ctx.c.state()
    assert s["activation_policy"] == "regular"
    main, pill, card = s["windows"]["main"], s["windows"]["pill"], s["windows"]["card"]
    assert main["visible"] and main["decorated"] and not main["skip_taskbar"], main
    assert main["url"] == ORIGIN + "/"
    for p in (pill, card):
        assert p["panel"] and p["nonactivating"] and not p["decorated"], p
    # The development build (the one these suites run) makes its pages inspectable.
    assert all(w["inspectable"] for w in (main, pill, card)), s["windows"]
    assert pill["visible"] and not card["visible"]
    assert pill["utility"] and pill["above"] and pill["skip_taskbar"] and pill["skip_pager"], pill
    assert pill["desktop"] == 0xFFFFFFFF, pill  # on every workspace
    assert not pill["focused"] and main["focused"], (pill, main)
    assert pill["effects"]["count"] == 2
    assert s["frontmost_app"] == "Orvel"


@session.test
def every_page_sees_the_dark_appearance(ctx):
    # The panels' dark theme is the whole application's, the dashboard's page included.
    for label in ("main", "pill", "card"):
        assert ctx.c.eval(label, "return matchMedia('(prefers-color-scheme: dark)').matches"), label


@session.test
def pill_sits_at_the_top_centre(ctx):
    wait_at_top_centre(ctx)


@session.test
def page_calls_change_the_pill(ctx):
    x, y, w, h = pill_rect(ctx)
    assert call_ok(ctx, "pill", "pill_size", {"w": 320, "h": 50}) is None
    wait_until(lambda: ctx.c.window("pill")["content_size"] == {"width": 320, "height": 50}, 5,
               what="the new pill size")
    nx, ny, nw, nh = pill_rect(ctx)
    assert abs((nx + nw / 2) - (x + w / 2)) <= 1 and abs((ny + nh / 2) - (y + h / 2)) <= 1, \
        "the pill grows about its centre"
    assert ctx.c.window("pill")["effects"]["radius"] == 25
    call_ok(ctx, "pill", "pill_size", {"w": 280, "h": 44})
    call_ok(ctx, "pill", "pill_hide")
    wait_visible(ctx, "pill", False)
    call_ok(ctx, "pill", "pill_show")
    wait_visible(ctx, "pill", True)
    # Moved by a person, then sent home by a page call.
    ctx.d.xdotool("windowmove", ctx.c.window("pill")["xid"], 100, 400)
    wait_until(lambda: pill_rect(ctx)[:2] == (100, 400), 5, what="the moved pill")
    call_ok(ctx, "pill", "pill_home")
    wait_at_top_centre(ctx)


@session.test
def page_calls_show_and_place_the_card(ctx):
    call_ok(ctx, "pill", "card_show", {"show": True})
    wait_visible(ctx, "card")
    px, py, pw, ph = pill_rect(ctx)
    card = ctx.c.window("card")
    cx, cy, cw = card["position"]["x"], card["position"]["y"], card["size"]["width"]
    assert abs((cx + cw / 2) - (px + pw / 2)) <= 1 and cy > py + ph, (card, pill_rect(ctx))
    wait_until(lambda: ctx.c.window("card")["focused"], 5, what="the card to take the keyboard")
    # The card follows the pill when a person moves it.
    ctx.d.xdotool("windowmove", ctx.c.window("pill")["xid"], 300, 200)
    wait_until(lambda: ctx.c.window("card")["position"]["y"] > 200 + ph and abs(
        ctx.c.window("card")["position"]["x"] + cw / 2 - (300 + pw / 2)) <= 1, 5,
        what="the card under the moved pill")
    call_ok(ctx, "card", "pill_home")
    wait_at_top_centre(ctx)
    call_ok(ctx, "card", "pill_hide")
    wait_visible(ctx, "pill", False)
    call_ok(ctx, "card", "pill_show")
    wait_visible(ctx, "pill", True)
    call_ok(ctx, "card", "card_show", {"show": False})
    wait_visible(ctx, "card", False)


@session.test
def a_tall_pill_clamped_by_the_window_manager_stays_clear_of_the_card(ctx):
    call_ok(ctx, "pill", "card_show", {"show": True})
    wait_visible(ctx, "card")
    _, _, w0, h0 = pill_rect(ctx)
    # Grown about its centre near the top of the screen: the window manager keeps it lower than
    # asked, and the card goes under where the pill really is.
    call_ok(ctx, "pill", "pill_size", {"w": 300, "h": 400})

    def clear():
        x, y, w, h = pill_rect(ctx)
        card = ctx.c.window("card")
        return h == 400 and card["position"]["y"] >= y + h
    try:
        wait_until(clear, 5, what="the card clear of the tall pill")
        time.sleep(1.5)  # and still so once every request has run out
        assert clear(), (pill_rect(ctx), ctx.c.window("card"))
    finally:
        call_ok(ctx, "pill", "pill_size", {"w": w0, "h": h0})
        call_ok(ctx, "pill", "pill_home")
        wait_at_top_centre(ctx)
        call_ok(ctx, "pill", "card_show", {"show": False})


@session.test
def page_calls_reach_the_tray(ctx):
    call_ok(ctx, "pill", "tray_state",
            {"title": "24:59", "line": "Deep work · 25m left", "primary": "Pause", "running": True})
    t = tray(ctx)
    assert t["title"] == "24:59", t
    items = {i["id"]: i for i in t["items"]}
    assert items["line"]["text"] == "Deep work · 25m left" and not items["line"]["enabled"]
    assert items["primary"]["text"] == "Pause" and items["stop"]["enabled"]
    # What the desktop's panel shows: the time beside the icon and the entries, over D-Bus.
    wait_until(lambda: host_item(ctx)["label"] == "24:59", 5, what="the panel showing 24:59")
    wait_until(lambda: host_menu(ctx)[:4] == [("Deep work · 25m left", False), "-",
                                               ("Pause", True), ("Stop", True)], 5,
               what="the panel's menu while running")
    call_ok(ctx, "pill", "tray_state",
            {"title": "", "line": "Ready", "primary": "Start deep work", "running": False})
    t = tray(ctx)
    assert t["title"] is None and not tray_item(ctx, "stop")["enabled"]
    wait_until(lambda: host_item(ctx)["label"] == "", 5, what="no time beside the icon")
    wait_until(lambda: host_menu(ctx)[:4] == [("Ready", False), "-", ("Start deep work", True),
                                               ("Stop", False)], 5,
               what="the panel's menu when stopped")
    kind, text = ctx.c.invoke("pill", "tray_state", {"title": 5})
    assert kind == "error" and "invalid args `title`" in text, text


@session.test
def page_calls_switch_the_login_item(ctx):
    entry = os.path.join(ctx.app.home, ".config", "autostart", "io.orvel.mac.desktop")
    assert call_ok(ctx, "card", "login_item", {}) is True
    assert call_ok(ctx, "card", "login_item", {"on": False}) is False
    assert not os.path.exists(entry)
    assert call_ok(ctx, "card", "login_item", {"on": True}) is True
    assert os.path.exists(entry)


@session.test
def page_calls_switch_the_shortcuts(ctx):
    call_ok(ctx, "card", "shortcuts_on", {"on": False})
    assert ctx.c.state()["hotkeys"] == []
    call_ok(ctx, "card", "shortcuts_on", {"on": True})
    assert sorted(ctx.c.state()["hotkeys"]) == ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H",
                                               "Ctrl+Alt+P"]


@session.test
def page_calls_front_app_sync_and_updates(ctx):
    assert call_ok(ctx, "card", "front_app") == "Orvel"
    assert call_ok(ctx, "pill", "sync_windows") is None
    kind, text = ctx.c.invoke("card", "update_install")
    assert (kind, text) == ("error", "no update found yet")


@session.test
def page_call_opens_the_dashboard(ctx):
    ctx.c.eval("main", "return 1")
    call_ok(ctx, "pill", "open_dashboard", {"path": "/test/links.html"})
    wait_until(lambda: ctx.c.window("main")["url"] == ORIGIN + "/test/links.html", 10,
               what="the dashboard at the given path")
    assert ctx.c.window("main")["visible"]


@session.test
def start_dragging_moves_the_pill(ctx):
    x, y, w, h = pill_rect(ctx)
    rect = ctx.c.eval("pill", "const r = document.getElementById('pill-drag')"
                      ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];")
    sx, sy = x + int(rect[0]), y + int(rect[1])
    ctx.d.xdotool("mousemove", "--sync", sx, sy)
    ctx.d.xdotool("mousedown", 1)
    # The page asks for the drag over the bridge; the window manager then follows the pointer.
    wait_until(lambda: any(c.get("command") == "start_dragging" for c in ctx.c.eval(
        "pill", "return window.__orvelCalls || []")), 5, what="the start_dragging call")
    time.sleep(0.3)
    for step in range(1, 11):
        ctx.d.xdotool("mousemove", "--sync", sx + 15 * step, sy + 20 * step)
        time.sleep(0.03)
    ctx.d.xdotool("mouseup", 1)
    wait_until(lambda: pill_rect(ctx)[:2] == (x + 150, y + 200), 5,
               what=f"the dragged pill at {(x + 150, y + 200)} (it is at {pill_rect(ctx)})")
    call_ok(ctx, "pill", "pill_home")
    wait_at_top_centre(ctx)


# ---- the command ACL ----

@session.test
def the_dashboard_may_not_call(ctx):
    kind, text = ctx.c.invoke("main", "front_app")
    assert (kind, text) == ("error", "Command front_app not allowed by ACL")
    for name in ("no_such_command", ""):
        kind, text = ctx.c.invoke("pill", name)
        assert (kind, text) == ("error", f"Command {name} not found"), (name, text)


@session.test
def a_foreign_frame_inside_the_pill_may_not_call(ctx):
    page = f"{ORIGIN}/test/frame.html?src={ctx.foreign}/test/call.html"
    load(ctx, "pill", page, "typeof window.__result === 'string'")
    result = ctx.c.eval("pill", "return window.__result")
    assert result == "error:Command pill_show not allowed by ACL", result
    assert ctx.app.opened() == [], "the frame loaded inside, nothing was handed out"
    # The same page from the web app's origin may.
    load(ctx, "pill", f"{ORIGIN}/test/call.html", "typeof window.__result === 'string'")
    result = ctx.c.eval("pill", "return window.__result")
    assert result == "ok:null", result


@session.test
def the_pill_page_from_another_port_may_not_call(ctx):
    load(ctx, "pill", f"{ctx.foreign_localhost}/mac")
    kind, text = ctx.c.invoke("pill", "pill_show")
    assert (kind, text) == ("error", "Command pill_show not allowed by ACL")
    calls = ctx.c.eval("pill", "return window.__orvelCalls || []")
    assert calls and all("error" in c for c in calls), calls
    load(ctx, "pill", f"{ORIGIN}/mac")
    assert call_ok(ctx, "pill", "pill_show") is None


@session.test
def bridge_attacks_are_all_refused(ctx):
    """Every way to reach the bridge other than a permitted page's own call, from a foreign frame
    in the pill (and the data:, blob:, about:blank and srcdoc frames it makes), from a foreign
    page in the pill itself and from the dashboard: a refusal or a network error each time, and
    nothing ran (the tray title never reads PWNED, the pill stays shown)."""
    call_ok(ctx, "pill", "pill_show")
    before_opened = len(ctx.app.opened())
    attack = "/test/attack.html"
    places = [
        ("pill", "foreign frame", f"{ORIGIN}/test/frame.html?src={ctx.foreign}{attack}"),
        ("pill", "foreign page", f"{ctx.foreign}{attack}"),
        ("main", "dashboard", f"{ORIGIN}{attack}"),
    ]
    table = []
    for label, place, page in places:
        load(ctx, label, page, "typeof window.__attacks === 'object' && window.__attacks !== null",
             timeout=90)
        for name, outcome in sorted(ctx.c.eval(label, "return window.__attacks").items()):
            table.append((place, name, outcome))
    load(ctx, "pill", f"{ORIGIN}/mac")
    load(ctx, "main", f"{ORIGIN}/")
    for place, name, outcome in table:
        log(f"  {place:14s} {name:32s} {outcome}")
    def refused(place, name, outcome):
        if outcome == "sent" or outcome.startswith("network error"):
            return True
        if re.fullmatch(r"refused: Command \w+ not allowed by ACL", outcome):
            return True
        # The panels' navigation policy keeps data: and blob: documents out of the pill.
        return place != "dashboard" and name in ("data/", "blob/", "srcdoc/") and outcome == "not loaded"
    admitted = [t for t in table if not refused(*t)]
    assert not admitted, admitted
    assert len(table) >= 3 * 11 + 4 * 1 * 11 + 2 * 3 * 1, f"only {len(table)} outcomes"
    assert tray(ctx)["title"] != "PWNED", tray(ctx)
    assert ctx.c.window("pill")["visible"], "a bridge request hid the pill"
    assert ctx.app.opened()[before_opened:] == [], ctx.app.opened()[before_opened:]


@session.test
def the_pill_never_blanks(ctx):
    # about: addresses are the panel policy's to judge like any other: the pill keeps its page.
    for target in ("about:blank", "about:srcdoc", "data:text/html,x"):
        ctx.c.eval("pill", "location.href = %s; return true" % json.dumps(target))
        time.sleep(0.5)
        assert ctx.c.eval("pill", "return location.href") == f"{ORIGIN}/mac", target
    assert ctx.app.opened() == [] or all(not u.startswith(("about:", "data:")) for u in ctx.app.opened())


# ---- navigation ----

@session.test
def navigation_on_real_clicks(ctx):
    call_ok(ctx, "pill", "open_dashboard", {"path": "/test/links.html"})
    load(ctx, "main", ORIGIN + "/test/links.html")
    before = len(ctx.app.opened())
    click_element(ctx, "main", "link-external")
    wait_until(lambda: ctx.app.opened()[before:] == ["https://example.invalid/"], 15,
               what="the external link handed out")
    click_element(ctx, "main", "link-download")
    wait_until(lambda: ctx.app.opened()[before + 1:] == [ORIGIN + "/download/orvel.dmg"], 15,
               what="the download handed out")
    click_element(ctx, "main", "link-mailto")
    wait_until(lambda: ctx.app.opened()[before + 2:] == ["mailto:hello@example.invalid"], 15,
               what="the mail link handed out")
    click_element(ctx, "main", "link-tel")
    time.sleep(1)
    assert len(ctx.app.opened()) == before + 3, "tel: is dropped, neither loaded nor handed out"
    assert ctx.c.window("main")["url"] == ORIGIN + "/test/links.html"
    click_element(ctx, "main", "link-inside")
    wait_until(lambda: ctx.c.window("main")["url"] == ORIGIN + "/", 15, what="the inside link")


# ---- shortcuts, outside clicks, workspaces ----

def served(ctx, port, path):
    """Whether the dev server on `port` (started by this suite) was asked for `path`."""
    with open(os.path.join(ctx.d.dir, f"devserver-{port}.log"), errors="replace") as f:
        return any(line.split()[1:2] == [path] for line in f)


@session.test
def a_refresh_is_judged_before_any_request(ctx):
    # <meta http-equiv="refresh"> in the dashboard: a download and a foreign page are handed to
    # the browser once, and neither is fetched inside the app first.
    call_ok(ctx, "pill", "open_dashboard", {"path": "/test/links.html"})
    load(ctx, "main", ORIGIN + "/test/links.html")
    foreign_port = int(ctx.foreign.rsplit(":", 1)[1])
    cases = [(ORIGIN + "/download/refresh.dmg", 5173, "/download/refresh.dmg"),
             (ctx.foreign + "/test/links.html?refreshed", foreign_port,
              "/test/links.html?refreshed")]
    for target, port, path in cases:
        before = len(ctx.app.opened())
        ctx.c.eval("main", "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                   " m.content = '0; URL=\\'' + %s + '\\''; document.head.append(m); return 1"
                   % json.dumps(target))
        wait_until(lambda: ctx.app.opened()[before:] == [target], 10, what=f"{target} handed out")
        time.sleep(1)
        assert ctx.app.opened()[before:] == [target], ctx.app.opened()[before:]
        assert ctx.c.window("main")["url"] == ORIGIN + "/test/links.html"
        assert not served(ctx, port, path), f"{path} was fetched inside the app"
    # A script's own navigation to a download is handed out once too (judged on its response).
    before = len(ctx.app.opened())
    ctx.c.eval("main", "setTimeout(() => { location.href = '/download/scripted.dmg'; }, 0); return 1")
    wait_until(lambda: ctx.app.opened()[before:] == [ORIGIN + "/download/scripted.dmg"], 10,
               what="the scripted download handed out")
    time.sleep(1)
    assert len(ctx.app.opened()) == before + 1, ctx.app.opened()[before:]
    # A refresh inside the app still goes ahead.
    ctx.c.eval("main", "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
               " m.content = '0;url=/'; document.head.append(m); return 1")
    wait_until(lambda: ctx.c.window("main")["url"] == ORIGIN + "/", 10, what="the refresh to /")


@session.test
def global_shortcuts(ctx):
    # Debian's own portal answers on this desktop's bus, without GlobalShortcuts: the X
    # server's grabs carry the keys, and an X11 session needs no word about it.
    wait_until(lambda: ctx.c.state()["shortcut_route"] == "key-grabs", 20,
               what="the shortcuts' route decided")
    assert sorted(ctx.c.state()["key_grabs"]) == ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H",
                                                  "Ctrl+Alt+P"]
    assert "global shortcuts" not in ctx.app.stderr()
    ctx.d.xdotool("key", "ctrl+alt+h")
    wait_visible(ctx, "pill", False)
    ctx.d.xdotool("key", "ctrl+alt+h")
    wait_visible(ctx, "pill", True)
    ctx.d.xdotool("key", "ctrl+alt+e")
    wait_visible(ctx, "card", True)
    ctx.d.xdotool("key", "ctrl+alt+e")
    wait_visible(ctx, "card", False)
    ctx.d.xdotool("key", "ctrl+alt+d")
    wait_until(lambda: tray_item(ctx, "stop")["enabled"], 5, what="the session to start")
    assert ctx.c.eval("pill", "return document.getElementById('pill').classList.contains('running')")
    ctx.d.xdotool("key", "ctrl+alt+d")
    wait_until(lambda: not tray_item(ctx, "stop")["enabled"], 5, what="the session to stop")
    ctx.d.xdotool("key", "ctrl+alt+p")
    wait_visible(ctx, "card", True)
    wait_until(lambda: ctx.c.window("card")["focused"], 5, what="the card to take focus")
    wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                  "document.activeElement.id") == "thought-input", 5,
               what="the thought field focused")


@session.test
def an_outside_click_folds_the_card(ctx):
    call_ok(ctx, "pill", "card_show", {"show": True})
    wait_visible(ctx, "card", True)
    click_element(ctx, "card", "card-timer")
    time.sleep(0.5)
    assert ctx.c.window("card")["visible"], "a click inside the card keeps it open"
    x, y = root_point(ctx)
    ctx.d.xdotool("mousemove", "--sync", x, y)
    # Any button folds it: left, right, middle.
    for i, button in enumerate((1, 3, 2)):
        if i:
            call_ok(ctx, "pill", "card_show", {"show": True})
            wait_visible(ctx, "card", True)
        ctx.d.xdotool("click", button)
        wait_visible(ctx, "card", False)


def other_application(ctx, name):
    """Another application's window (xmessage), active; returns (process, X id)."""
    proc = ctx.d._spawn(name, ["xmessage", "-name", name, "-geometry", "300x120+40+600",
                               "another application"])
    wait_until(lambda: name in ctx.d.wmctrl("-lx"), 5, what=name)
    xid = int([l for l in ctx.d.wmctrl("-lx").splitlines() if name in l][0].split()[0], 16)
    ctx.d.xdotool("windowactivate", "--sync", xid)
    wait_until(lambda: active_window(ctx) == xid, 5, what=f"{name} active")
    return proc, xid


def active_window(ctx):
    m = re.search(r"window id # (0x[0-9a-f]+)", ctx.d.run("xprop", "-root", "_NET_ACTIVE_WINDOW"))
    return int(m.group(1), 16) if m else 0


@session.test
def a_click_on_the_pill_leaves_the_keyboard_with_the_active_application(ctx):
    call_ok(ctx, "pill", "pill_show")
    proc, other = other_application(ctx, "writer")
    try:
        assert ctx.c.window("pill")["no_keyboard"] and not ctx.c.window("card")["no_keyboard"]
        running = tray_item(ctx, "stop")["enabled"]
        click_element(ctx, "pill", "pill-toggle")
        # The page has the click: the timer changed state.
        wait_until(lambda: tray_item(ctx, "stop")["enabled"] != running, 5,
                   what="the pill's page to take the click")
        time.sleep(0.5)
        assert active_window(ctx) == other, "the pill took the keyboard"
        assert not ctx.c.window("pill")["focused"]
        click_element(ctx, "pill", "pill-toggle")
        wait_until(lambda: tray_item(ctx, "stop")["enabled"] == running, 5)
        assert active_window(ctx) == other
    finally:
        stop_process(proc)


@session.test
def the_card_folds_when_another_application_takes_the_keyboard(ctx):
    ctx.c.request("tray dashboard")
    wait_until(lambda: ctx.c.window("main")["focused"], 5, what="the dashboard focused")
    proc, other = other_application(ctx, "reader")
    try:
        call_ok(ctx, "pill", "card_show", {"show": True})
        try:
            wait_until(lambda: ctx.c.window("card")["focused"], 5, what="the card focused")
        except AssertionError:
            # On a loaded machine openbox may keep the keyboard with the application that has
            # it (its focus-stealing rule); a click in the card is what a person would do.
            # Taking the keyboard when shown is checked on its own elsewhere.
            click_element(ctx, "card", "thought-input")
            wait_until(lambda: ctx.c.window("card")["focused"], 5, what="the card focused")
        # Our own windows taking the keyboard, or a click on the pill, leave it open.
        click_element(ctx, "pill", "pill-toggle")
        time.sleep(0.5)
        assert ctx.c.window("card")["visible"], "a click on the pill folded the card"
        click_element(ctx, "pill", "pill-toggle")
        ctx.d.xdotool("windowactivate", "--sync", ctx.c.window("main")["xid"])
        wait_until(lambda: ctx.c.window("main")["focused"], 5, what="the dashboard focused")
        time.sleep(0.5)
        assert ctx.c.window("card")["visible"], "the dashboard taking the keyboard folded it"
        # Another application becoming active without a click (keyboard, a window switcher).
        ctx.d.xdotool("windowactivate", "--sync", other)
        wait_visible(ctx, "card", False)
    finally:
        stop_process(proc)


@session.test
def actions_from_later_launches(ctx):
    def launch(*args):
        p = Program(ctx.d, [ctx.app_path, *args], home=ctx.app.home, name="action")
        return p.wait(20), p.stderr()

    call_ok(ctx, "pill", "card_show", {"show": False})
    wait_visible(ctx, "card", False)
    assert launch("--action", "park")[0] == 0
    wait_visible(ctx, "card", True)
    wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                  "document.activeElement.id") == "thought-input", 5,
               what="the card told to park")
    assert launch("--action=card")[0] == 0
    wait_visible(ctx, "card", False)
    assert launch("--action", "pill")[0] == 0
    wait_visible(ctx, "pill", False)
    assert launch("--action", "pill")[0] == 0
    wait_visible(ctx, "pill", True)
    running = tray_item(ctx, "stop")["enabled"]
    assert launch("--action", "timer")[0] == 0
    wait_until(lambda: tray_item(ctx, "stop")["enabled"] != running, 5, what="the timer toggled")
    assert launch("--action", "timer")[0] == 0
    wait_until(lambda: tray_item(ctx, "stop")["enabled"] == running, 5)
    ctx.d.wmctrl("-c", "Orvel")
    wait_visible(ctx, "main", False)
    assert launch("--action", "dashboard")[0] == 0
    wait_visible(ctx, "main", True)
    # A name the program does not know: refused, with the names it knows; nothing else ran.
    pid = ctx.c.state()["pid"]
    code, err = launch("--action", "quit")
    assert code == 2, code
    assert err == ('[orvel] unknown action "quit": choose one of timer, card, park, pill, '
                   'dashboard\n'), err
    assert ctx.c.state()["pid"] == pid and ctx.c.window("main")["visible"]


def element_rect(ctx, label, selector):
    """The element's rectangle on the desktop."""
    r = ctx.c.eval(label, "const r = document.querySelector(%s).getBoundingClientRect();"
                   " return [r.left, r.top, r.width, r.height];" % json.dumps(selector))
    p = ctx.c.window(label)["position"]
    return int(p["x"] + r[0]), int(p["y"] + r[1]), int(r[2]), int(r[3])


@session.test
def the_card_is_legible_glass_and_repaints_cleanly(ctx):
    # Over the dashboard's text, with a compositor that shows transparency but blurs nothing.
    ctx.c.request("tray dashboard")
    wait_visible(ctx, "main", True)
    compositor = ctx.d._spawn("xcompmgr", ["xcompmgr"])
    # "You were in: ..." follows whichever window is active at each showing, which would move
    # the layout between the two pictures for a reason of its own: keep it out of them.
    ctx.c.eval("card", "document.getElementById('front-app').style.display = 'none'; return 1")
    try:
        def shown_card():
            call_ok(ctx, "pill", "card_show", {"show": True})
            wait_visible(ctx, "card", True)
            time.sleep(0.5)
            ctx.c.eval("card", "document.activeElement && document.activeElement.blur(); return 1")
            time.sleep(1)  # let it paint, caret gone
            return ctx.d.screenshot()

        shown_card()
        # Parking a thought changes the layout: the empty-list text goes, the list grows.
        ctx.c.eval("card", "const i = document.getElementById('thought-input');"
                   " i.value = 'Call the bank'; document.getElementById('thought-form')"
                   ".requestSubmit(); return 1")
        wait_until(lambda: ctx.c.eval("card", "return document.getElementById('thought-empty')"
                                      ".hidden"), 5, what="the parked thought")
        time.sleep(1)
        ctx.c.eval("card", "document.activeElement && document.activeElement.blur(); return 1")
        time.sleep(1)
        after_change = ctx.d.screenshot(os.path.join(ctx.d.dir, "card-parked.png"))
        # From the list down to the footer, whose status text fades on its own time.
        lx, ly, lw, _ = element_rect(ctx, "card", "#thought-list")
        _, fy, _, _ = element_rect(ctx, "card", ".card-foot")
        region = (lx, ly, lw, fy - ly)
        call_ok(ctx, "pill", "card_show", {"show": False})
        wait_visible(ctx, "card", False)
        time.sleep(0.5)
        behind = ctx.d.screenshot()
        repainted = shown_card()  # shown again: painted whole
        ctx.d.screenshot(os.path.join(ctx.d.dir, "card-repainted.png"))
        a, b = region_pixels(after_change, *region), region_pixels(repainted, *region)
        stale = sum(1 for p, q in zip(a, b) if p != q)
        assert stale == 0, f"{stale} pixels differ from a whole repaint (card-parked.png)"
        # Where the list is empty the glass is one colour, though the dashboard has text there.
        empty = (lx, ly + 40, lw, 60)
        assert len(set(region_pixels(behind, *empty))) > 1, "the dashboard shows something there"
        assert len(set(region_pixels(repainted, *empty))) == 1, "the dashboard shows through"
    finally:
        stop_process(compositor)
        ctx.c.eval("card", "document.getElementById('front-app').style.display = ''; return 1")
        ctx.c.eval("card", "for (const b of document.querySelectorAll('#thought-list button'))"
                   " b.click(); return 1")
        call_ok(ctx, "pill", "card_show", {"show": False})


def stacking(ctx):
    """The managed windows, bottom to top."""
    out = ctx.d.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]


def viewable(ctx, xid):
    return "IsViewable" in ctx.d.run("xwininfo", "-id", str(xid))


@session.test
def the_panels_stay_above_a_full_screen_window(ctx):
    other = ctx.d._spawn("xmessage", ["xmessage", "-name", "fullscreen-app", "-geometry",
                                      "400x300+100+100", "another application, full screen"])
    try:
        wait_until(lambda: "fullscreen-app" in ctx.d.wmctrl("-lx"), 5, what="the other window")
        ctx.d.wmctrl("-x", "-r", "fullscreen-app", "-b", "add,fullscreen")
        ctx.d.wmctrl("-x", "-a", "fullscreen-app")
        line = [l for l in ctx.d.wmctrl("-lx").splitlines() if "fullscreen-app" in l][0]
        host = int(line.split()[0], 16)
        pill, card = ctx.c.window("pill")["xid"], ctx.c.window("card")["xid"]

        def above(*xids):
            order = stacking(ctx)
            return host in order and all(order.index(x) > order.index(host) for x in xids)
        wait_until(lambda: above(pill), 5, what="the pill above the full-screen window")
        assert not ctx.c.window("pill")["focused"]
        assert "0x%x" % host in ctx.d.run("xprop", "-root", "_NET_ACTIVE_WINDOW")
        # On screen, not just in the window manager's list: the pill's text over the white page.
        time.sleep(0.5)
        x, y, w, h = pill_rect(ctx)
        shot = ctx.d.screenshot(os.path.join(ctx.d.dir, "full-screen.png"))
        dark = sum(1 for p in region_pixels(shot, x + 10, y + 6, w - 20, h - 12) if sum(p) < 200)
        assert dark > 0.5 * (w - 20) * (h - 12), f"the pill is hidden ({dark} dark pixels)"
        # The card shown over it takes the keyboard and stays above too.
        call_ok(ctx, "pill", "card_show", {"show": True})
        wait_visible(ctx, "card", True)
        wait_until(lambda: above(pill, card), 5, what="the card above the full-screen window")
        call_ok(ctx, "pill", "card_show", {"show": False})
        # Minimising the full-screen window leaves the pill where it was.
        ctx.d.xdotool("windowminimize", host)
        wait_until(lambda: not above(pill) or not viewable(ctx, host), 5)
        time.sleep(0.5)
        assert viewable(ctx, pill), "the pill went with the full-screen window"
        assert not ctx.c.window("pill")["focused"], ("the pill took the keyboard in its place",
                                                   ctx.d.run("xprop", "-root", "_NET_ACTIVE_WINDOW"))
    finally:
        stop_process(other)
    wait_until(lambda: viewable(ctx, ctx.c.window("pill")["xid"]), 5, what="the pill on screen")


@session.test
def a_workspace_switch_drops_and_restores_the_taskbar_entry(ctx):
    ctx.c.request("tray dashboard")
    wait_until(lambda: ctx.c.window("main")["visible"], 5)
    call_ok(ctx, "pill", "card_show", {"show": True})
    wait_visible(ctx, "card", True)
    assert ctx.c.window("main")["desktop"] == 0
    ctx.d.wmctrl("-s", 1)
    wait_until(lambda: ctx.c.state()["activation_policy"] == "accessory", 5,
               what="accessory on the other workspace")
    wait_until(lambda: ctx.c.window("main")["skip_taskbar"], 5, what="no taskbar entry")
    for label in ("pill", "card"):
        w = ctx.c.window(label)
        assert w["visible"] and w["on_active_space"] and w["above"], (label, w)
    stacking = ctx.d.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
    top = [int(x, 16) for x in stacking.split("#")[1].replace(",", " ").split()][-2:]
    assert sorted(top) == sorted([ctx.c.window("pill")["xid"], ctx.c.window("card")["xid"]]), \
        "the panels are raised over everything"
    ctx.d.wmctrl("-s", 0)
    wait_until(lambda: ctx.c.state()["activation_policy"] == "regular", 5,
               what="regular back home")
    wait_until(lambda: not ctx.c.window("main")["skip_taskbar"], 5, what="the taskbar entry")
    call_ok(ctx, "pill", "card_show", {"show": False})


# ---- the tray ----

@session.test
def tray_entries(ctx):
    # The menu as the desktop's panel reads it (com.canonical.dbusmenu), and every entry chosen
    # there, as a person does.
    menu = host_menu(ctx)
    assert menu[1:] == [
        "-", ("Start deep work", True), ("Stop", False), "-", ("Park a thought", True),
        ("Show the card", True), ("Show or hide the pill", True),
        ("Move the pill to the top centre", True), "-", ("Open the dashboard", True),
        ("Quit Orvel", True)], menu
    assert menu[0][1] is False, menu  # the status line is no entry to choose
    host_click(ctx, "Show or hide the pill")
    wait_visible(ctx, "pill", False)
    host_click(ctx, "Show or hide the pill")
    wait_visible(ctx, "pill", True)
    host_click(ctx, "Show the card")
    wait_visible(ctx, "card", True)
    host_click(ctx, "Show the card")
    wait_visible(ctx, "card", False)
    ctx.d.xdotool("windowmove", ctx.c.window("pill")["xid"], 40, 300)
    wait_until(lambda: pill_rect(ctx)[:2] == (40, 300), 5)
    host_click(ctx, "Move the pill to the top centre")
    wait_at_top_centre(ctx)
    host_click(ctx, "Start deep work")
    wait_until(lambda: ("Stop", True) in host_menu(ctx), 5, what="the session to start")
    wait_until(lambda: host_item(ctx)["label"], 5, what="the time beside the icon")
    host_click(ctx, "Stop")
    wait_until(lambda: ("Stop", False) in host_menu(ctx), 5, what="the session to stop")
    host_click(ctx, "Park a thought")
    wait_visible(ctx, "card", True)
    host_click(ctx, "Show the card")
    wait_visible(ctx, "card", False)


@session.test
def closing_the_dashboard_hides_it(ctx):
    ctx.d.wmctrl("-c", "Orvel")
    wait_visible(ctx, "main", False)
    assert ctx.c.state()["activation_policy"] == "accessory"
    ctx.c.request("tray dashboard")
    wait_visible(ctx, "main", True)
    wait_until(lambda: ctx.c.state()["activation_policy"] == "regular", 5)
    wait_until(lambda: not ctx.c.window("main")["skip_taskbar"], 5)


@session.test
def showing_the_card_gives_it_the_keyboard(ctx):
    # Every way of showing the card makes it the key window, and the dashboard stays where it is.
    ctx.c.request("tray dashboard")
    wait_until(lambda: ctx.c.window("main")["focused"], 5, what="the dashboard focused")
    shows = [
        ("card_show", lambda: call_ok(ctx, "pill", "card_show", {"show": True})),
        ("Control+Alt+E", lambda: ctx.d.xdotool("key", "ctrl+alt+e")),
        ("the tray's card entry", lambda: ctx.c.request("tray card")),
    ]
    for name, show in shows:
        call_ok(ctx, "pill", "card_show", {"show": False})
        wait_visible(ctx, "card", False)
        ctx.d.xdotool("windowactivate", "--sync", str(ctx.c.window("main")["xid"]))
        wait_until(lambda: ctx.c.window("main")["focused"], 5, what="the dashboard focused")
        show()
        wait_visible(ctx, "card", True)
        wait_until(lambda: ctx.c.window("card")["focused"], 5, what=f"the card focused after {name}")
        assert ctx.c.window("main")["visible"], name
    call_ok(ctx, "pill", "card_show", {"show": False})


@session.test
def panels_survive_close_requests(ctx):
    # A close request through the window manager (what Alt+F4 sends) hides a panel; the page
    # commands bring it back.
    for label, show in (("pill", ("pill_show", None)), ("card", ("card_show", {"show": True}))):
        call_ok(ctx, "pill", *show)
        wait_visible(ctx, label, True)
        ctx.d.wmctrl("-i", "-c", hex(ctx.c.window(label)["xid"]))
        wait_visible(ctx, label, False)
        call_ok(ctx, "pill", *show)
        wait_visible(ctx, label, True)
    call_ok(ctx, "pill", "card_show", {"show": False})


@session.test
def control_w_closes_the_dashboard(ctx):
    ctx.c.request("tray dashboard")
    wait_visible(ctx, "main", True)
    xid = ctx.c.window("main")["xid"]
    ctx.d.xdotool("windowactivate", "--sync", str(xid))
    ctx.d.xdotool("key", "--clearmodifiers", "ctrl+w")
    wait_visible(ctx, "main", False)
    ctx.c.request("tray dashboard")
    wait_visible(ctx, "main", True)


@session.test
def quit_from_the_tray(ctx):
    host_click(ctx, "Quit Orvel")
    code = ctx.app.wait(15)
    assert code == 0, f"exit status {code}"


# ---- a start at login ----

@at_login.test
def starts_hidden_without_a_taskbar_entry(ctx):
    s = ctx.c.state()
    assert s["activation_policy"] == "accessory"
    assert not s["windows"]["main"]["visible"] and s["windows"]["pill"]["visible"]
    assert os.path.exists(os.path.join(ctx.app.home, ".config", "autostart", "io.orvel.mac.desktop"))


@at_login.test
def screenshot_shows_the_pill_at_the_top_centre(ctx):
    wait_at_top_centre(ctx)
    wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete", 10)
    time.sleep(1)  # let the page paint
    path = os.path.join(ctx.d.dir, "pill.png")
    shot = ctx.d.screenshot(path)
    x, y, w, h = pill_rect(ctx)
    inner = region_pixels(shot, x + 10, y + 6, w - 20, h - 12)
    base = region_pixels(ctx.baseline, x + 10, y + 6, w - 20, h - 12)
    changed = sum(1 for a, b in zip(inner, base) if a != b)
    assert changed > 0.9 * len(inner), f"only {changed}/{len(inner)} pill pixels differ ({path})"
    bright = sum(1 for p in inner if sum(p) > 500)
    assert bright > 20, "the pill shows its text"
    below = region_pixels(shot, x, y + h + 40, w, 60)
    below_base = region_pixels(ctx.baseline, x, y + h + 40, w, 60)
    assert below == below_base, "nothing else is drawn under the pill"


@at_login.test
def a_second_launch_opens_the_dashboard(ctx):
    second = Program(ctx.d, [ctx.app_path], home=ctx.app.home, name="second")
    assert second.wait(20) == 0
    wait_visible(ctx, "main", True)
    wait_until(lambda: ctx.c.state()["activation_policy"] == "regular", 5)
    assert len(ctx.c.state()["windows"]) == 3


# ---- fresh starts ----

@restarts.test
def the_pill_comes_home_when_its_display_changes_size(ctx):
    # On a screen whose size can change, as a display's resolution does.
    with Desktop(resizable=True) as d:
        app = Program(d, [ctx.app_path, "--at-login"], name="displays")
        inner = Context()
        inner.d, inner.app, inner.c = d, app, app.connect()
        wait_at_top_centre(inner)
        inner.d.xdotool("windowmove", inner.c.window("pill")["xid"], 1100, 700)
        wait_until(lambda: pill_rect(inner)[:2] == (1100, 700), 5, what="the moved pill")
        d.run("xrandr", "-s", "1024x768")
        wait_until(lambda: pill_rect(inner)[:2] == ((1024 - pill_rect(inner)[2]) // 2, 48), 10,
                   what="the pill at home on the smaller display")
        inner.c.request("tray quit")
        assert app.wait(15) == 0


@restarts.test
def an_action_with_nothing_running_starts_the_program_and_performs_it(ctx):
    start_app(ctx, ctx.d, ["--action", "park"], "first-action")
    wait_visible(ctx, "card", True)
    wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                  "document.activeElement.id") == "thought-input", 5,
               what="the card told to park")
    s = ctx.c.state()
    assert not s["windows"]["main"]["visible"] and s["activation_policy"] == "accessory"
    ctx.c.request("tray quit")
    assert ctx.app.wait(15) == 0


@restarts.test
def a_start_at_login_without_a_tray_shows_the_dashboard(ctx):
    ctx.d.stop_tray_host()
    try:
        start_app(ctx, ctx.d, ["--at-login"], "no-tray")
        wait_visible(ctx, "main", True, timeout=15)
        lines = [l for l in ctx.app.stderr().splitlines() if "no tray" in l]
        assert lines == ["[orvel] no tray on this desktop (no org.kde.StatusNotifierWatcher on "
                         "the session bus, and no system tray on the X display): showing the "
                         "dashboard, the way to Orvel's actions and Quit"], lines
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0
    finally:
        ctx.d.start_tray_host()


WAYLAND = {"WAYLAND_DISPLAY": "wayland-orvel-test", "XDG_SESSION_TYPE": "wayland"}


@contextlib.contextmanager
def portal_desktop(ctx, mode, answer="bind", env=WAYLAND, home=None):
    """A desktop of its own whose bus has the portal stand-in from the start (the shared one
    has Debian's own portal, started by the bus on the first call), with the program on it: in
    a Wayland session unless `env` says otherwise (an X11 session uses no portal)."""
    with Desktop(keep=ctx.d.keep) as d:
        portal = d.portal(mode, answer)
        inner = Context()
        inner.d, inner.app_path = d, ctx.app_path
        inner.app = Program(d, [ctx.app_path, "--at-login"], name="portal-app", extra_env=env,
                            home=home)
        inner.c = inner.app.connect()
        yield inner, portal


def our_calls(portal):
    """The calls the program made (the first caller on this bus is the program)."""
    calls = [c for c in portal.calls() if "call" in c]
    return [c for c in calls if c["sender"] == calls[0]["sender"]] if calls else []


def hint(ctx, names):
    return (f"; bind `{os.path.realpath(ctx.app_path)} --action {names}` as custom shortcuts in "
            "the desktop's keyboard settings instead")


def tray_keys(ctx):
    """The keys the tray shows beside its shortcut entries."""
    return {i["id"]: i["accelerator"] for i in tray(ctx)["items"]
            if i["id"] in ("primary", "card", "park", "pill")}


PORTAL_SHORTCUTS = [
    ["timer", {"description": "Start or pause deep work", "preferred_trigger": "CTRL+ALT+d"}],
    ["card", {"description": "Show or hide the card", "preferred_trigger": "CTRL+ALT+e"}],
    ["park", {"description": "Park a thought", "preferred_trigger": "CTRL+ALT+p"}],
    ["pill", {"description": "Show or hide the pill", "preferred_trigger": "CTRL+ALT+h"}],
]
ALL_KEYS = {"primary": "Ctrl+Alt+D", "card": "Ctrl+Alt+E", "park": "Ctrl+Alt+P",
            "pill": "Ctrl+Alt+H"}


@restarts.test
def shortcuts_through_a_portal_with_the_host_registry(outer):
    with portal_desktop(outer, "v2") as (ctx, portal):
        wait_until(lambda: ctx.c.state()["portal"]["bound"], 20, what="the shortcuts bound")
        s = ctx.c.state()
        assert s["shortcut_route"] == "portal" and s["key_grabs"] == [], s
        assert s["portal"]["version"] == 2 and sorted(s["hotkeys"]) == [
            "Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H", "Ctrl+Alt+P"], s
        calls = our_calls(portal)
        assert [c["call"] for c in calls] == ["Register", "CreateSession", "BindShortcuts"], calls
        assert calls[0]["requested"] == "io.orvel.mac"
        # A session name of its own, the same at every start (KDE names its settings entry after
        # it), and the shortcuts already in its options (Plasma 5.27 and 6.0 read them there).
        assert calls[1]["options"]["session_handle_token"] == "orvel", calls[1]
        assert calls[1]["options"]["shortcuts"] == PORTAL_SHORTCUTS, calls[1]
        assert s["portal"]["session"].endswith("/orvel"), s
        assert calls[2]["shortcuts"] == PORTAL_SHORTCUTS and calls[2]["parent_window"] == ""
        assert tray_keys(ctx) == ALL_KEYS
        wait_until(lambda: ctx.c.eval("card", "return document.readyState") == "complete", 30)
        # The X server hears nothing of the keys any more: only the portal fires them.
        ctx.d.xdotool("key", "ctrl+alt+h")
        time.sleep(0.5)
        assert ctx.c.window("pill")["visible"], "a key grab still fires"
        portal.send("press park")
        wait_visible(ctx, "card", True)
        wait_until(lambda: ctx.c.window("card")["focused"], 5, what="the card focused")
        wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                      "document.activeElement.id") == "thought-input", 5,
                   what="the card told to park")
        # A press acts once, however long it is held; the release does nothing.
        portal.send("activate pill")
        wait_visible(ctx, "pill", False)
        portal.send("activate pill")
        time.sleep(0.5)
        assert not ctx.c.window("pill")["visible"], "one press acted twice"
        portal.send("deactivate pill")
        time.sleep(0.5)
        assert not ctx.c.window("pill")["visible"], "the release acted"
        portal.send("press pill")
        wait_visible(ctx, "pill", True)
        # Switched off by the page, the portal's keys do nothing and the tray shows none; on
        # again, they work. The portal hears nothing of it: never a smaller list.
        call_ok(ctx, "card", "shortcuts_on", {"on": False})
        portal.send("press pill")
        time.sleep(0.5)
        assert ctx.c.window("pill")["visible"] and ctx.c.state()["hotkeys"] == []
        assert tray_keys(ctx) == {k: "" for k in ALL_KEYS}
        call_ok(ctx, "card", "shortcuts_on", {"on": True})
        portal.send("press pill")
        wait_visible(ctx, "pill", False)
        assert [c["call"] for c in our_calls(portal)] == [
            "Register", "CreateSession", "BindShortcuts"]
        assert tray_keys(ctx) == ALL_KEYS
        # The user gives Show or hide the pill other keys in the desktop's settings, then none.
        portal.send("rebind pill CTRL+ALT+k")
        wait_until(lambda: tray_keys(ctx)["pill"] == "Ctrl+Alt+K", 5, what="the new keys shown")
        assert ctx.c.state()["key_grabs"] == []
        portal.send("rebind pill -")
        wait_until(lambda: ctx.c.state()["key_grabs"] == ["Ctrl+Alt+H"], 5,
                   what="the unbound key grabbed")
        assert tray_keys(ctx)["pill"] == "Ctrl+Alt+H"
        # A portal started again knows nothing of the program: it registers and binds anew.
        # Until then the X server's grabs carry the keys.
        portal.stop()
        wait_until(lambda: len(ctx.c.state()["key_grabs"]) == 4, 10, what="the keys grabbed")
        again = ctx.d.portal("v2")
        wait_until(lambda: [c["call"] for c in our_calls(again)] == [
            "Register", "CreateSession", "BindShortcuts"], 10, what="a new session")
        wait_until(lambda: ctx.c.state()["portal"]["bound"], 10, what="bound again")
        assert ctx.c.state()["key_grabs"] == []
        again.send("press pill")
        wait_visible(ctx, "pill", True)
        assert "global shortcuts" not in ctx.app.stderr()
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def shortcuts_through_debians_own_portal_frontend(outer):
    # Debian's xdg-desktop-portal 1.16 with the stand-in as its GlobalShortcuts backend: the
    # frontend finds no application id for a program outside a sandbox and serves it all the same.
    with portal_desktop(outer, "impl") as (ctx, portal):
        wait_until(lambda: ctx.c.state()["portal"]["bound"], 20, what="the shortcuts bound")
        s = ctx.c.state()
        assert s["shortcut_route"] == "portal" and s["key_grabs"] == [], s
        assert s["portal"]["version"] == 1, s
        calls = our_calls(portal)
        assert [c["call"] for c in calls] == ["CreateSession", "BindShortcuts"], calls
        assert calls[0]["app_id_given"] == "" and calls[1]["shortcuts"] == PORTAL_SHORTCUTS
        assert calls[0]["session"].endswith("/orvel"), calls[0]
        wait_until(lambda: ctx.c.eval("card", "return document.readyState") == "complete", 30)
        portal.send("press park")
        wait_visible(ctx, "card", True)
        wait_until(lambda: ctx.c.eval("card", "return document.activeElement && "
                                      "document.activeElement.id") == "thought-input", 5,
                   what="the card told to park")
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def shortcuts_the_desktop_leaves_unbound_go_to_the_x_server(outer):
    # A 1.16 to 1.20 portal: no registry, no application id needed; the user binds all but
    # Park, which the X server's grab carries.
    with portal_desktop(outer, "v1", "without:park") as (ctx, portal):
        wait_until(lambda: ctx.c.state()["portal"]["bound"], 20, what="the shortcuts bound")
        s = ctx.c.state()
        assert s["portal"]["version"] == 1 and s["key_grabs"] == ["Ctrl+Alt+P"], s
        assert sorted(s["hotkeys"]) == ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H", "Ctrl+Alt+P"]
        calls = our_calls(portal)
        assert [c["call"] for c in calls] == ["CreateSession", "BindShortcuts"], calls
        assert calls[0]["app_id"] == ""
        lines = [l for l in ctx.app.stderr().splitlines() if "global shortcuts" in l]
        assert lines == ["[orvel] global shortcuts: the desktop did not bind Ctrl+Alt+P, which "
                         "reach Orvel only while one of its windows has the keyboard" +
                         hint(ctx, "park")], lines
        portal.send("press pill")
        wait_visible(ctx, "pill", False)
        wait_until(lambda: ctx.c.eval("card", "return document.readyState") == "complete", 30)
        # Off and on again never sends the portal a smaller list (an empty one ends it).
        call_ok(ctx, "card", "shortcuts_on", {"on": False})
        call_ok(ctx, "card", "shortcuts_on", {"on": True})
        time.sleep(0.5)
        assert [c["call"] for c in our_calls(portal)] == ["CreateSession", "BindShortcuts"]
        assert portal.proc.poll() is None, "the portal ended"
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def plasma_answering_with_no_list_is_asked_for_it(outer):
    # Plasma 6.4.0 to 6.4.3 answer a bind with success and no shortcuts: the list says.
    with portal_desktop(outer, "v2", "unlisted") as (ctx, portal):
        wait_until(lambda: len(ctx.c.state()["portal"]["bound"]) == 4, 20,
                   what="the shortcuts bound")
        assert [c["call"] for c in our_calls(portal)] == [
            "Register", "CreateSession", "BindShortcuts", "ListShortcuts"]
        assert ctx.c.state()["key_grabs"] == []
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def a_panel_no_window_manager_takes_in_is_shown_again_twice(outer):
    # A window manager that says it runs and leaves a shown panel unmanaged (openbox stopped, a
    # check window still named on the root window): the panel has no WM_STATE 2 s after it is
    # shown, so it is shown again, twice, each time said in one line, and then left as it is.
    with Desktop(keep=outer.d.keep) as d:
        ctx = Context()
        ctx.d = d
        ctx.app = Program(d, [outer.app_path, "--at-login"], name="unmanaged-app")
        ctx.c = ctx.app.connect()
        wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete", 30,
                   what="the pill's page")
        xid = ctx.c.window("pill")["xid"]
        wait_until(lambda: "WM_STATE" in d.run("xprop", "-id", str(xid), "WM_STATE", check=False)
                   and "not found" not in d.run("xprop", "-id", str(xid), "WM_STATE",
                                                check=False), 10, what="openbox managing it")
        openbox = next(p for name, p in d.procs if name == "openbox")
        openbox.terminate()
        openbox.wait(10)
        d.run("xprop", "-root", "-f", "_NET_SUPPORTING_WM_CHECK", "32x", "-set",
              "_NET_SUPPORTING_WM_CHECK", "0x1")
        call_ok(ctx, "pill", "pill_hide")
        wait_visible(ctx, "pill", False)
        d.run("xprop", "-id", str(xid), "-remove", "WM_STATE", check=False)
        call_ok(ctx, "pill", "pill_show")

        def said():
            return [l for l in ctx.app.stderr().splitlines() if "has not taken in" in l]
        wait_until(lambda: len(said()) == 2, 10, what="shown again twice")
        assert said() == [
            "[orvel] the window manager has not taken in the pill 2 s after it was shown (no "
            "WM_STATE): shown again (1 of 2)",
            "[orvel] the window manager has not taken in the pill 2 s after it was shown (no "
            "WM_STATE): shown again (2 of 2)"], said()
        time.sleep(3)
        assert len(said()) == 2 and ctx.c.window("pill")["visible"], ctx.app.stderr()
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def a_refusal_is_kept_and_asked_again_from_the_card(outer):
    # The user cancels the desktop's dialog: told once, on standard error and as a
    # notification; the keys go to the X server's grabs. The next start does not ask; turning
    # shortcuts off and on in the card does.
    home = tempfile.mkdtemp(prefix="home.", dir=outer.d.dir)
    with portal_desktop(outer, "v2", "refuse", home=home) as (ctx, portal):
        wait_until(lambda: "global shortcuts" in ctx.app.stderr(), 20, what="the refusal said")
        lines = [l for l in ctx.app.stderr().splitlines() if "global shortcuts" in l]
        assert lines == ["[orvel] global shortcuts: the user refused the desktop's shortcuts "
                         "dialog; Ctrl+Alt+D, E, P and H reach Orvel only while one of its "
                         "windows has the keyboard, and the dialog comes again when shortcuts "
                         "are turned off and on in the card" +
                         hint(ctx, "timer|card|park|pill")], lines
        s = ctx.c.state()
        assert s["hotkeys"] == ["Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+P", "Ctrl+Alt+H"], s
        assert len(s["key_grabs"]) == 4 and s["portal"]["bound"] == [], s
        wait_until(lambda: [c["id"] for c in our_calls(portal)
                            if c["call"] == "AddNotification"] == ["orvel-refused"], 5,
                   what="the refusal's notification")
        # Off and on in the card: asked again in a new session under the same name (the old one
        # closed first), and refused again; the notification is not repeated.
        wait_until(lambda: ctx.c.eval("card", "return document.readyState") == "complete", 30)
        call_ok(ctx, "card", "shortcuts_on", {"on": False})
        call_ok(ctx, "card", "shortcuts_on", {"on": True})
        wait_until(lambda: len([l for l in ctx.app.stderr().splitlines()
                                if "the user refused" in l]) == 2, 10, what="asked again")
        assert [c["call"] for c in our_calls(portal)] == [
            "Register", "CreateSession", "BindShortcuts", "AddNotification", "Session.Close",
            "CreateSession", "BindShortcuts"], our_calls(portal)
        assert len(ctx.c.state()["key_grabs"]) == 4
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0
    assert os.path.exists(os.path.join(home, ".local", "share", "io.orvel.mac",
                                       "shortcuts-refused"))
    with portal_desktop(outer, "v2", "bind", home=home) as (ctx, portal):
        wait_until(lambda: ctx.c.state()["shortcut_route"] == "key-grabs", 20,
                   what="the shortcuts' route decided")
        assert [c["call"] for c in our_calls(portal)] == ["Register"], "asked again at start"
        assert len(ctx.c.state()["key_grabs"]) == 4
        wait_until(lambda: ctx.c.eval("card", "return document.readyState") == "complete", 30)
        call_ok(ctx, "card", "shortcuts_on", {"on": False})
        call_ok(ctx, "card", "shortcuts_on", {"on": True})
        wait_until(lambda: len(ctx.c.state()["portal"]["bound"]) == 4, 10, what="bound")
        assert [c["call"] for c in our_calls(portal)] == [
            "Register", "CreateSession", "BindShortcuts"]
        assert ctx.c.state()["key_grabs"] == []
        assert not os.path.exists(os.path.join(home, ".local", "share", "io.orvel.mac",
                                               "shortcuts-refused"))
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


# Another X client holding Ctrl+Alt+D on the root window, as Xfce's window manager does.
HOLD_CTRL_ALT_D = r"""
import ctypes, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                       ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
code = x.XKeysymToKeycode(d, x.XStringToKeysym(b"d"))
for locks in (0, 2, 16, 18):  # with Caps Lock and Num Lock too
    x.XGrabKey(d, code, 4 | 8 | locks, x.XDefaultRootWindow(d), 1, 1, 1)
x.XSync(d, 0)
print("held", flush=True)
time.sleep(600)
"""


@restarts.test
def a_key_another_program_holds_is_said_once(outer):
    # Left unbound by the portal and held on the X server by another program: the user hears
    # which key and what to do, on standard error and in a notification, once.
    with Desktop(keep=outer.d.keep) as d:
        holder = d._spawn("holder", [sys.executable, "-c", HOLD_CTRL_ALT_D],
                          stdout=subprocess.PIPE)
        assert holder.stdout.readline().strip() == b"held"
        portal = d.portal("v2", "without:timer")
        app = Program(d, [outer.app_path, "--at-login"], name="held-app", extra_env=WAYLAND)
        c = app.connect()
        wait_until(lambda: len(c.state()["portal"]["bound"]) == 3, 20, what="three bound")
        wait_until(lambda: "another program" in app.stderr(), 5, what="the held key said")
        lines = [l for l in app.stderr().splitlines() if "global shortcuts" in l]
        assert lines == [
            "[orvel] global shortcuts: the desktop did not bind Ctrl+Alt+D, which reach Orvel "
            "only while one of its windows has the keyboard" + hint(outer, "timer"),
            "[orvel] global shortcuts: another program holds Ctrl+Alt+D" +
            hint(outer, "timer")], lines
        s = c.state()
        assert s["key_grabs"] == [] and "Ctrl+Alt+D" not in s["hotkeys"], s
        wait_until(lambda: [n["id"] for n in our_calls(portal)
                            if n["call"] == "AddNotification"] == ["orvel-held"], 5,
                   what="the held key's notification")
        c.request("tray quit")
        assert app.wait(15) == 0


@restarts.test
def an_x11_session_uses_the_x_server_only(outer):
    # Plasma or GNOME on Xorg: the X server sees every key, and no portal is asked; also with a
    # Wayland display named by a terminal's leftover environment, and with no session type said.
    for env in ({"XDG_SESSION_TYPE": "x11", "WAYLAND_DISPLAY": "wayland-orvel-test"}, {}):
        with portal_desktop(outer, "v2", env=env) as (ctx, portal):
            wait_until(lambda: ctx.c.state()["shortcut_route"] == "key-grabs", 20,
                       what="the shortcuts' route decided")
            assert len(ctx.c.state()["key_grabs"]) == 4
            time.sleep(1)
            assert our_calls(portal) == [], (env, our_calls(portal))
            assert "global shortcuts" not in ctx.app.stderr()
            ctx.c.request("tray quit")
            assert ctx.app.wait(15) == 0


@restarts.test
def a_wayland_session_without_the_portal_says_where_the_keys_go(outer):
    # The portal answers, without GlobalShortcuts (GNOME 46 and 47): the X server's grabs are
    # all there is, and under Wayland they see keys only in our own windows.
    with portal_desktop(outer, "none") as (ctx, portal):
        wait_until(lambda: ctx.c.state()["shortcut_route"] == "key-grabs", 20,
                   what="the shortcuts' route decided")
        assert len(ctx.c.state()["key_grabs"]) == 4
        lines = [l for l in ctx.app.stderr().splitlines() if "global shortcuts" in l]
        assert lines == ["[orvel] global shortcuts: the desktop's portal has no GlobalShortcuts, "
                         "and in a Wayland session Ctrl+Alt+D, E, P and H reach Orvel only while "
                         "one of its windows has the keyboard" +
                         hint(ctx, "timer|card|park|pill")], lines
        assert [c["call"] for c in our_calls(portal)] == [], "only looked, called nothing"
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def quit_right_after_a_workspace_switch(ctx):
    # The second raise of the panels is due 400 ms after the switch; quitting before it fires
    # must end the program cleanly.
    for attempt in range(3):
        start_app(ctx, ctx.d, [], f"quick-{attempt}")
        wait_visible(ctx, "main", True)
        ctx.d.wmctrl("-s", 1)
        wait_until(lambda: ctx.c.state()["activation_policy"] == "accessory", 5,
                   what="accessory on the other workspace")
        ctx.c.request("tray quit")
        code = ctx.app.wait(15)
        ctx.d.wmctrl("-s", 0)
        assert code == 0, f"exit status {code} on attempt {attempt}"


@restarts.test
def control_q_quits(ctx):
    start_app(ctx, ctx.d, [], "control-q")
    wait_visible(ctx, "main", True)
    ctx.d.xdotool("windowactivate", "--sync", str(ctx.c.window("main")["xid"]))
    ctx.d.xdotool("key", "--clearmodifiers", "ctrl+q")
    code = ctx.app.wait(15)
    assert code == 0, f"exit status {code}"


@restarts.test
def pages_come_back_when_the_web_process_dies(ctx):
    start_app(ctx, ctx.d, [], "web-process")
    web = [pid for pid in descendants(ctx.app.proc.pid)
           if open(f"/proc/{pid}/comm").read().startswith("WebKitWebProces")]
    assert web, "no web process"
    for pid in web:
        os.kill(pid, signal.SIGKILL)
    for label, path in (("pill", "/mac"), ("card", "/mac?view=card"), ("main", "/")):
        wait_until(lambda: ctx.c.eval(label, "return location.href + ' ' + document.readyState")
                   == f"{ORIGIN}{path} complete", 30, what=f"the page of {label} back")
    assert "loading its page again" in ctx.app.stderr()
    ctx.c.request("tray quit")
    assert ctx.app.wait(15) == 0


@restarts.test
def shortcuts_keep_their_places_under_another_layout(ctx):
    # Under Dvorak the key at H's US place types "d" and the one at J's types "h": the pill
    # follows the place, not the letter.
    ctx.d.run("setxkbmap", "-layout", "us", "-variant", "dvorak")
    try:
        start_app(ctx, ctx.d, ["--at-login"], "dvorak")
        wait_visible(ctx, "pill", True)
        ctx.d.xdotool("key", "ctrl+alt+h")
        time.sleep(0.5)
        assert ctx.c.window("pill")["visible"], "the letter h moved the pill"
        ctx.d.xdotool("key", "ctrl+alt+d")
        wait_visible(ctx, "pill", False)
        ctx.d.xdotool("key", "ctrl+alt+d")
        wait_visible(ctx, "pill", True)
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0
    finally:
        ctx.d.run("setxkbmap", "-layout", "us")


@restarts.test
def a_second_launch_without_a_session_bus_reopens_the_first(ctx):
    # With no bus, and also with no runtime folder, the launch is handed over all the same.
    for runtime in (None, ""):
        env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = runtime
        ctx.app = Program(ctx.d, [ctx.app_path, "--at-login"], name="no-bus", extra_env=env)
        ctx.c = ctx.app.connect()
        wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete", 30,
                   what="the pill page")
        assert not ctx.c.window("main")["visible"]
        second = Program(ctx.d, [ctx.app_path], home=ctx.app.home, name="no-bus-second",
                         extra_env=env)
        assert second.wait(20) == 0, second.stderr()
        wait_visible(ctx, "main", True)
        assert len(ctx.c.state()["windows"]) == 3
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


@restarts.test
def the_offline_page_stands_in_until_the_web_app_answers(ctx):
    start_app(ctx, ctx.d, [], "offline")
    stop_process(ctx.devserver.proc)
    wait_until(lambda: not port_answers(5173), 5, what="the web app gone")
    try:
        for label in ("pill", "main"):
            ctx.c.eval(label, "location.reload(); return true")
        for label, path, compact in (("pill", "/mac", True), ("main", "/", False)):
            wait_until(lambda: "Orvel is offline" in ctx.c.eval(label, "return document.body.innerText"),
                       15, what=f"the offline page in {label}")
            # The window keeps the page's own address; the panels show the compact form.
            href = ctx.c.eval(label, "return location.href")
            assert href == f"{ORIGIN}{path}", (label, href)
            assert ctx.c.eval(label, "return document.documentElement.classList.contains('compact')") == compact
    finally:
        ctx.devserver = web_app(ctx.d, *ctx.devserver_argv)
    # Asked for again on a backoff that starts at 2 s: the real pages come back by themselves.
    for label in ("pill", "main"):
        wait_until(lambda: "Orvel is offline" not in ctx.c.eval(label, "return document.body.innerText")
                   and ctx.c.eval(label, "return document.readyState") == "complete", 30,
                   what=f"the web app back in {label}")
        # Back for good: a later return of the network asks for nothing again.
        wait_until(lambda: not ctx.c.window(label)["offline"], 5, what=f"{label} no longer offline")
    ctx.c.request("tray quit")
    assert ctx.app.wait(15) == 0


@restarts.test
def the_template_tray_icon_follows_the_theme(ctx):
    # Drawn in the panel's text colour, as a template image is in the macOS menu bar: dark on
    # a light theme, light on a dark one.
    for theme, light in ((None, False), ("Adwaita:dark", True)):
        env = {"GTK_THEME": theme} if theme else {}
        ctx.app = Program(ctx.d, [ctx.app_path, "--at-login"], name="theme", extra_env=env)
        ctx.c = ctx.app.connect()
        icon = tray(ctx)["icon_file"]
        level = float(ctx.d.run("convert", icon, "-alpha", "off", "-format", "%[fx:mean]", "info:"))
        assert (level > 0.5) == light, (theme, level)
        ctx.c.request("tray quit")
        assert ctx.app.wait(15) == 0


def quit_loop(ctx, times):
    passed = failed = 0
    for i in range(times):
        start_app(ctx, ctx.d, [], f"quit-{i}")
        how = ("tray", "control-q", "sigterm")[i % 3]
        if i % 2:
            ctx.d.wmctrl("-s", 1)
        if how == "tray":
            ctx.c.request("tray quit")
        elif how == "control-q":
            wait_visible(ctx, "main", True)
            ctx.d.xdotool("windowactivate", "--sync", str(ctx.c.window("main")["xid"]))
            ctx.d.xdotool("key", "--clearmodifiers", "ctrl+q")
        else:
            ctx.app.proc.terminate()
        try:
            code = ctx.app.wait(15)
        except Exception as e:  # noqa: BLE001
            code = f"no exit: {e}"
        ctx.d.wmctrl("-s", 0)
        ok = code == 0
        passed, failed = passed + ok, failed + (not ok)
        log(f"quit {i + 1:3d} by {how:9s}{' after a workspace switch' if i % 2 else '':26s} exit {code}")
        if not ok:
            log(ctx.app.stderr()[-2000:])
    return passed, failed


def start_app(ctx, d, args, name):
    ctx.app = Program(d, [ctx.app_path] + args, name=name)
    ctx.c = ctx.app.connect()
    wait_until(lambda: ctx.c.eval("pill", "return document.readyState") == "complete" and
               ctx.c.eval("card", "return document.readyState") == "complete", 30,
               what="the pill and card pages")
    # The pill reports to the tray once at load.
    wait_until(lambda: tray_item(ctx, "line")["text"] != "Orvel", 15, what="the first tray_state")


def diagnostics(ctx):
    lines = ctx.app.stderr().splitlines()
    bad = [line for line in lines if line and not line.startswith("[orvel] ")]
    assert not bad, bad
    # A library's failed check (GLib's "assertion ... failed") is a call made wrong.
    failed = [line for line in lines if "assertion" in line and "failed" in line]
    assert not failed, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--webapp", required=True)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--quit-loop", type=int, metavar="N",
                    help="only start and quit the program N times in a row (by the tray, Control+Q "
                         "and SIGTERM in turn, some right after a workspace switch); each must "
                         "exit with status 0")
    a = ap.parse_args()
    if a.quit_loop:
        with Desktop(keep=a.keep) as d:
            ctx = Context()
            ctx.d, ctx.app_path = d, a.app
            web_app(d, a.devserver, a.webapp)
            finish(*quit_loop(ctx, a.quit_loop))
        return
    passed = failed = 0
    with Desktop(keep=a.keep) as d:
        ctx = Context()
        ctx.d, ctx.app_path = d, a.app
        ctx.devserver_argv = (a.devserver, a.webapp)
        ctx.devserver = web_app(d, a.devserver, a.webapp)
        port = free_port()
        DevServer(d, a.devserver, port, a.webapp)
        ctx.foreign = f"http://127.0.0.1:{port}"
        ctx.foreign_localhost = f"http://localhost:{port}"

        ctx.baseline = d.screenshot()
        start_app(ctx, d, ["--at-login"], "login")
        p, f = at_login.run(ctx, a.only)
        passed, failed = passed + p, failed + f
        stop_process(ctx.app.proc)

        start_app(ctx, d, [], "app")
        p, f = session.run(ctx, a.only)
        passed, failed = passed + p, failed + f
        passed, failed = closing_check(d, passed, failed, "app.diagnostics_are_single_prefixed_lines",
                                       lambda: diagnostics(ctx))
        stop_process(ctx.app.proc)

        p, f = restarts.run(ctx, a.only)
        passed, failed = passed + p, failed + f
    finish(passed, failed)


if __name__ == "__main__":
    main()
