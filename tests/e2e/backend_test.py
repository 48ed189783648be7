#!/usr/bin/env python3
"""End-to-end tests of the GTK backend alone, through orvel-gtk-harness on a private X desktop:
the command bridge, geometry, panels, shortcuts, the tray, single instance, exit and restart."""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvel_e2e import (Desktop, DevServer, Program, Runner, closing_check, finish, free_port, log,  # noqa: E402
                       region_pixels, wait_until)

runner = Runner("backend")


class Context:
    pass


def events(ctx, path=None):
    try:
        with open(path or ctx.events) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def wait_event(ctx, text, path=None, timeout=10):
    return wait_until(lambda: text in events(ctx, path), timeout, what=f"event {text!r}")


# ---- the command bridge ----

@runner.test
def echo_round_trip(ctx):
    args = {"text": "zürich ✓", "n": 3, "list": [1, None, True], "nested": {"a": "b"}}
    assert ctx.c.invoke("main", "echo", args) == ("ok", args)
    assert ctx.c.invoke("main", "echo") == ("ok", {})


@runner.test
def caller_identity_comes_from_the_engine(ctx):
    kind, who = ctx.c.invoke("main", "whoami", {"window": "forged", "frame": "https://evil"})
    assert kind == "ok", who
    assert who == {"window": "main", "frame": ctx.origin}, who
    kind, who = ctx.c.invoke("pill", "whoami")
    assert who == {"window": "pill", "frame": ctx.origin}, who


@runner.test
def errors_reject_with_the_text(ctx):
    assert ctx.c.invoke("main", "fail", {"x": 1}) == ("error", 'refused: {"x":1}')
    assert ctx.c.invoke("main", "no_such") == ("error", "unknown command no_such")


@runner.test
def late_replies_from_other_threads_arrive(ctx):
    body = ("const t = Date.now(); const r = await Promise.all([0,1,2,3,4].map(() =>"
            " window.orvelMacInvoke('later', {}))); return [r, Date.now() - t];")
    replies, elapsed = ctx.c.eval("main", body)
    assert replies == [{"late": True}] * 5, replies
    assert elapsed >= 90, elapsed
    assert ctx.c.invoke("main", "post") == ("ok", {"main": True})


@runner.test
def dropped_twice_and_throwing_calls_settle(ctx):
    assert ctx.c.invoke("main", "drop") == ("error", "the command was dropped without an answer")
    assert ctx.c.invoke("main", "twice") == ("ok", 1)
    kind, text = ctx.c.invoke("main", "throw")
    assert kind == "error", text
    # The page and the program carry on.
    assert ctx.c.invoke("main", "echo", {"after": True}) == ("ok", {"after": True})
    assert "[orvel] command call: the command threw" in ctx.app.stderr()


@runner.test
def local_pages_are_served_and_call_as_the_local_origin(ctx):
    ctx.c.request("load main orvel://localhost/")
    wait_until(lambda: ctx.c.eval("main", "return document.title") == "local", 10,
               what="the local page")
    assert ctx.c.eval("main", "return document.getElementById('local').textContent") == "local page"
    kind, who = ctx.c.invoke("main", "whoami")
    assert who == {"window": "main", "frame": "orvel://localhost"}, who
    ctx.c.request(f"load main {ctx.origin}/test/links.html")
    wait_until(lambda: ctx.c.window("main")["url"].endswith("/test/links.html"), 10)


@runner.test
def foreign_frames_call_with_their_own_origin(ctx):
    page = f"{ctx.origin}/test/frame.html?src={ctx.foreign}/test/call.html%3Fcmd%3Dwhoami"
    ctx.c.request(f"load main {page}")
    result = wait_until(lambda: ctx.c.eval("main", "return window.__result"), 15,
                        what="the framed call")
    assert result.startswith("ok:"), result
    assert json.loads(result[3:]) == {"window": "main", "frame": ctx.foreign}, result


@runner.test
def init_scripts_run_in_the_top_frame_before_the_page(ctx):
    assert ctx.c.eval("main", "return window.harnessLabel") == "main"
    assert ctx.c.eval("pill", "return window.harnessLabel") == "pill"


@runner.test
def a_script_said_before_the_page_arrives_reaches_the_page(ctx):
    back = ctx.c.eval("main", "return location.href")
    target = f"{ctx.origin}/test/links.html"
    kind, r = ctx.c.invoke("pill", "window", {"label": "main", "op": "navigate", "url": target,
                                              "js": "window.saidEarly = 'heard'"})
    assert kind == "ok", r
    wait_until(lambda: ctx.c.eval("main", "return location.href === %s && document.readyState"
                                  " === 'complete'" % json.dumps(target)), 10, what=target)
    assert ctx.c.eval("main", "return window.saidEarly") == "heard"
    ctx.c.invoke("pill", "window", {"label": "main", "op": "navigate", "url": back})
    wait_until(lambda: ctx.c.eval("main", "return location.href") == back, 10, what=back)


# ---- navigation ----

@runner.test
def navigation_policy_decides_real_clicks(ctx):
    load(ctx, "main", f"{ctx.origin}/test/links.html", "link-external")
    click_element(ctx, "main", "link-external")
    wait_until(lambda: "https://example.invalid/" in ctx.app.opened(), 10, what="the hand-out")
    assert ctx.c.window("main")["url"].endswith("/test/links.html")
    click_element(ctx, "main", "link-inside")
    wait_until(lambda: ctx.c.window("main")["url"] == ctx.origin + "/", 10, what="inside load")


@runner.test
def downloads_never_load_inside(ctx):
    load(ctx, "main", f"{ctx.origin}/test/links.html", "link-download")
    ctx.c.eval("main", "document.getElementById('link-download').click()")
    time.sleep(1.5)
    assert ctx.c.window("main")["url"].endswith("/test/links.html")
    # Until the ignored download is over, WebKit may cancel what the page has in flight; a busy
    # machine stretches that out, so wait for bridge calls to go through again.
    wait_until(lambda: ctx.c.invoke("main", "geometry")[0] == "ok"
               and ctx.c.invoke("main", "geometry")[0] == "ok", 10, what="the page to settle")


def load(ctx, label, url, element_id):
    """Loads `url` in window `label` and waits for element `element_id` of the new page."""
    # The view reports the new address before the old document goes: ask the page itself.
    ctx.c.request(f"load {label} {url}")
    wait_until(lambda: ctx.c.eval(label, "return location.href === %s && !!document.getElementById(%s)"
                                  % (json.dumps(url), json.dumps(element_id))), 10,
               what=f"{url} in {label}")


def click_element(ctx, label, element_id):
    """Clicks the middle of element `element_id` with the real pointer."""
    ctx.c.invoke(label, "window", {"op": "focus"})
    wait_until(lambda: ctx.c.window(label)["focused"], 5, what=f"{label} focus")
    rect = ctx.c.eval(label, "const r = document.getElementById(%s).getBoundingClientRect();"
                      " return [r.left + r.width / 2, r.top + r.height / 2];" % json.dumps(element_id))
    xid = ctx.c.window(label)["xid"]
    ctx.d.xdotool("mousemove", "--window", xid, "--sync", int(rect[0]), int(rect[1]))
    ctx.d.xdotool("click", 1)


# ---- geometry ----

@runner.test
def writes_read_back_at_once_then_settle(ctx):
    kind, g = ctx.c.invoke("main", "geometry", {"x": 100, "y": 80, "w": 400, "h": 300})
    assert kind == "ok", g
    k = ctx.scale
    assert g["position"] == [100 * k, 80 * k], g
    assert g["size"][0] >= 400 * k and g["size"][1] >= 300 * k, g
    assert g["scale"] == ctx.scale
    wait_until(lambda: ctx.c.window("main")["position"] == {"x": 100 * k, "y": 80 * k},
               10, what="the window manager to move the frame")
    # The window manager may confirm the move and the resize in separate configure events.
    wait_until(lambda: ctx.c.window("main")["content_size"] == {"width": 400, "height": 300},
               10, what="the window manager to resize the frame")
    wait_event(ctx, "window main Moved")
    wait_event(ctx, "window main Resized")


@runner.test
def monitors_are_in_physical_pixels(ctx):
    kind, g = ctx.c.invoke("main", "geometry")
    assert g["primary"] == [ctx.d.width, ctx.d.height], g
    assert g["monitor"][2:4] == [ctx.d.width, ctx.d.height], g
    assert g["monitor"][4] == ctx.scale


# ---- panels ----

@runner.test
def panels_float_and_do_not_take_focus(ctx):
    ctx.c.invoke("main", "window", {"op": "focus"})
    wait_until(lambda: ctx.c.window("main")["focused"], 5, what="main focus")
    p = ctx.c.window("pill")
    assert p["panel"] and p["utility"] and p["above"] and p["skip_taskbar"] and p["skip_pager"], p
    assert p["desktop"] == 0xFFFFFFFF, p
    assert not p["decorated"] and not p["focused"], p
    kind, r = ctx.c.invoke("main", "window", {"label": "pill", "op": "hide"})
    assert r["visible"] is False, r
    kind, r = ctx.c.invoke("main", "window", {"label": "pill", "op": "front"})
    assert r["visible"] is True and r["on_active_space"] is True, r
    time.sleep(0.5)
    assert ctx.c.window("main")["focused"] and not ctx.c.window("pill")["focused"]
    assert ctx.c.state()["frontmost_app"] == "Harness"


@runner.test
def panels_take_focus_on_a_click(ctx):
    p = ctx.c.window("pill")
    # The pointer moves in device pixels, as the state reports them.
    ctx.d.xdotool("mousemove", "--sync", p["position"]["x"] + 20, p["position"]["y"] + 20)
    ctx.d.xdotool("click", 1)
    wait_until(lambda: ctx.c.window("pill")["focused"], 5, what="the pill to take focus")
    ctx.c.invoke("main", "window", {"op": "focus"})
    wait_until(lambda: ctx.c.window("main")["focused"], 5, what="main focus back")


@runner.test
def activation_policy_toggles_the_taskbar_entry(ctx):
    ctx.c.invoke("main", "window", {"op": "policy", "accessory": True})
    wait_until(lambda: ctx.c.window("main")["skip_taskbar"], 5, what="skip taskbar")
    ctx.c.invoke("main", "window", {"op": "policy", "accessory": False})
    wait_until(lambda: not ctx.c.window("main")["skip_taskbar"], 5, what="taskbar entry")


@runner.test
def workspaces_and_outside_clicks_are_watched(ctx):
    ctx.d.wmctrl("-s", 1)
    wait_event(ctx, "space-changed")
    kind, r = ctx.c.invoke("pill", "window", {"label": "main"})
    assert r["on_active_space"] is False, r
    kind, r = ctx.c.invoke("pill", "window", {"label": "pill"})
    assert r["on_active_space"] is True, r
    ctx.d.wmctrl("-s", 0)
    wait_until(lambda: events(ctx).count("space-changed") >= 2, 5, what="second change")
    # Each X button reaches the observers of its kind only: 1 left, 3 right, 2 and 8 other; the
    # wheel's steps (4 to 7) are no clicks.
    clicks = lambda: [e for e in events(ctx) if e.startswith("outside-click")]  # noqa: E731
    ctx.d.xdotool("mousemove", "--sync", ctx.d.width - 3, ctx.d.height - 3)
    for button, heard in ((1, "left"), (3, "right"), (2, "other"), (8, "other")):
        before = clicks()
        ctx.d.xdotool("click", button)
        wait_until(lambda: clicks()[len(before):] == [f"outside-click {heard}"], 5,
                   what=f"button {button} heard as {heard}")
    before = clicks()
    for button in (4, 5, 6, 7):
        ctx.d.xdotool("click", button)
    main = ctx.c.window("main")
    ctx.d.xdotool("mousemove", "--sync", main["position"]["x"] + 100, main["position"]["y"] + 100)
    ctx.d.xdotool("click", 1)
    time.sleep(0.5)
    assert clicks() == before, clicks()[len(before):]


# ---- shortcuts ----

@runner.test
def shortcuts_fire_pressed_and_released(ctx):
    assert "register Ctrl+Alt+X ok" in events(ctx)
    ctx.d.xdotool("key", "ctrl+alt+x")
    wait_event(ctx, "hotkey Ctrl+Alt+X pressed")
    wait_event(ctx, "hotkey Ctrl+Alt+X released")
    # NumLock on must not matter.
    ctx.d.xdotool("key", "Num_Lock")
    ctx.d.xdotool("key", "ctrl+alt+x")
    wait_until(lambda: events(ctx).count("hotkey Ctrl+Alt+X pressed") == 2, 5)
    ctx.d.xdotool("key", "Num_Lock")


@runner.test
def a_taken_shortcut_fails_to_register(ctx):
    path = os.path.join(ctx.d.dir, "rival.events")
    rival = Program(ctx.d, [ctx.harness, "--id", "io.orvel.rival", "--events", path,
                            "--hotkey", "ctrl+alt+x", "--hotkey", "ctrl+alt+y"], name="rival")
    wait_event(ctx, "register Ctrl+Alt+Y ok", path)
    assert "register Ctrl+Alt+X error Ctrl+Alt+X is taken by another application" in events(ctx, path)
    rival.connect().request("ping")
    from orvel_e2e import stop_process
    stop_process(rival.proc)


# ---- tray ----

@runner.test
def tray_menu_builds_updates_and_activates(ctx):
    tray = ctx.c.state()["tray"]["harness"]
    assert [i["id"] for i in tray["items"]] == ["one", "two"], tray
    assert tray["items"][0]["accelerator"] == "Ctrl+Alt+O"
    assert ctx.c.request("tray one")["ok"]
    wait_event(ctx, "menu one")
    assert not ctx.c.request("tray two")["ok"]  # disabled
    ctx.c.invoke("main", "tray_title", {"title": "12:00", "two": True, "one": "Uno"})
    tray = ctx.c.state()["tray"]["harness"]
    assert tray["title"] == "12:00" and tray["items"][1]["enabled"] and tray["items"][0]["text"] == "Uno"
    assert ctx.c.request("tray two")["ok"]
    wait_event(ctx, "menu two")
    # As the desktop's panel reads the item and its menu over D-Bus, and clicks there.
    def host():
        items = [i for i in ctx.d.tray_items() if i["id"] == "harness"]
        assert len(items) == 1, items
        return items[0]
    wait_until(lambda: host()["label"] == "12:00", 5, what="12:00 beside the icon")
    assert host()["title"] == "Harness" and host()["status"] == "Active", host()
    assert [(e["type"], e["label"], e["enabled"]) for e in host()["menu"]] == [
        ("standard", "Uno", True), ("separator", "", True), ("standard", "Two", True)], host()
    before = events(ctx).count("menu one")
    assert ctx.d.tray_click("Uno")["ok"]
    wait_until(lambda: events(ctx).count("menu one") == before + 1, 5, what="Uno chosen")
    ctx.c.invoke("main", "tray_title", {"title": ""})
    assert ctx.c.state()["tray"]["harness"]["title"] is None
    wait_until(lambda: host()["label"] == "", 5, what="nothing beside the icon")


# ---- windows closing ----

@runner.test
def close_requests_can_be_refused(ctx):
    ctx.d.wmctrl("-c", "Harness keep")
    wait_event(ctx, "window keep CloseRequested")
    time.sleep(0.3)
    assert "keep" in ctx.c.state()["windows"]
    ctx.d.wmctrl("-c", "Harness spare")
    wait_event(ctx, "window spare Destroyed")
    assert "spare" not in ctx.c.state()["windows"]


# ---- single instance, exit, restart ----

@runner.test
def a_second_launch_reopens_the_first(ctx):
    second = Program(ctx.d, [ctx.harness, "--events", ctx.events], name="second",
                     home=ctx.app.home)
    assert second.wait(15) == 0
    wait_event(ctx, "run Reopen")
    assert events(ctx).count("setup") == 1


@runner.test
def restart_replaces_the_process(ctx):
    pid = ctx.c.state()["pid"]
    # The program is gone before the page could hear back: do not wait for the reply.
    ctx.c.eval("main", "setTimeout(() => window.orvelMacInvoke('restart', {}), 300); return 1")
    wait_until(lambda: events(ctx).count("setup") == 2, 20, what="the restarted program")
    ctx.c.close()
    ctx.c = ctx.app.connect()
    assert wait_until(lambda: ctx.c.state()["pid"], 10) == pid  # exec keeps the process
    wait_until(lambda: ctx.c.eval("main", "return location.pathname === '/test/links.html' &&"
                                  " document.readyState === 'complete'"), 20,
               what="the page after restart")
    assert "run Exit" in events(ctx)


@runner.test
def exit_code_is_returned(ctx):
    ctx.c.eval("main", "setTimeout(() => window.orvelMacInvoke('exit', {code: 3}), 300); return 1")
    assert ctx.app.wait(15) == 3
    ev = events(ctx)
    assert ev[-3:] == ["run ExitRequested", "run Exit", "returned 3"], ev[-5:]


@runner.test
def setup_failure_is_reported_and_fatal(ctx):
    p = Program(ctx.d, [ctx.harness, "--id", "io.orvel.failing", "--fail-setup", "no disk"],
                name="failing")
    assert p.wait(15) != 0
    assert p.stderr().splitlines()[-1] == "Failed to setup app: no disk", p.stderr()


def diagnostics_are_single_prefixed_lines(ctx):
    bad = [line for line in ctx.app.stderr().splitlines() if line and not line.startswith("[orvel] ")]
    assert not bad, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--webapp", required=True)
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    ctx = Context()
    ctx.harness, ctx.scale = a.harness, a.scale
    # A doubled scale halves the logical screen: give the windows room on it.
    size = (1440 * a.scale, 900 * a.scale) if a.scale != 1 else (1440, 900)
    with Desktop(*size, scale=a.scale if a.scale != 1 else None, keep=a.keep) as d:
        ctx.d = d
        port, foreign_port = free_port(), free_port()
        DevServer(d, a.devserver, port, a.webapp)
        DevServer(d, a.devserver, foreign_port, a.webapp)
        ctx.origin = f"http://127.0.0.1:{port}"
        ctx.foreign = f"http://127.0.0.1:{foreign_port}"
        ctx.events = os.path.join(d.dir, "harness.events")
        argv = [a.harness, "--events", ctx.events, "--watch", "--tray", "--hotkey", "ctrl+alt+x",
                "--window", f"main={ctx.origin}/test/links.html",
                "--window", f"pill={ctx.origin}/mac,panel,nofocus",
                "--window", f"keep={ctx.origin}/test/call.html?cmd=echo,nofocus",
                "--window", f"spare={ctx.origin}/test/call.html?cmd=echo,nofocus"]
        ctx.app = Program(d, argv, name="harness")
        ctx.c = ctx.app.connect()
        for label in ("main", "pill"):
            wait_until(lambda: ctx.c.eval(label, "return location.protocol === 'http:' &&"
                                          " document.readyState === 'complete'"), 20,
                       what=f"the {label} page")
        passed, failed = runner.run(ctx, a.only)
        passed, failed = closing_check(d, passed, failed, "backend.diagnostics_are_single_prefixed_lines",
                                       lambda: diagnostics_are_single_prefixed_lines(ctx))
    finish(passed, failed)


if __name__ == "__main__":
    main()
