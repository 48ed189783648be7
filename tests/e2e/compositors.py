"""The desktops' own Wayland compositors for end-to-end tests: GNOME's (mutter) and Plasma's
(KWin), each nested in a private Xvfb and running its own Xwayland, with a native Wayland client
(weston-terminal) beside the program under test.

The program runs on the compositor's Xwayland display (`env`), as it does in a Wayland session.
Every key and click goes to the outer X server, which the nested compositor reads as its input
devices, so the compositor decides where they land, as it does for a person. Sending them to the
Xwayland display instead would bypass the compositor (and its keyboard focus) entirely."""

import os
import re
import shutil
import signal
import subprocess
import time

from orvel_e2e import Desktop, log, parse_ppm, wait_until

COMPOSITORS = ("mutter", "kwin")


def compositor_missing(name):
    """Why the compositor `name` cannot be run here, or None when it can."""
    binary = {"mutter": "mutter", "kwin": "kwin_wayland"}[name]
    needed = [binary, "Xwayland", "weston-terminal", "Xvfb", "xdotool", "xprop", "xwininfo"]
    missing = [b for b in needed if not shutil.which(b)]
    return f"not installed: {', '.join(missing)} (scripts/setup installs them)" if missing else None


# Run by the compositor once its Xwayland is up, with the environment it gives its clients.
# The compositor's session command: it reports the session's displays (and its own pid, for the
# desktop to end it) and stays while the desktop does, since a compositor may end its session
# with it. Compositors start it through a process that is gone at once (its parent is init then),
# so it watches the test that owns the desktop instead: a test killed outright leaves nothing.
REPORTER = """#!/bin/sh
printf '%s\\n%s\\n%s\\n%s\\n' "$DISPLAY" "${XAUTHORITY:-}" "$WAYLAND_DISPLAY" "$$" \\
  > "$ORVEL_NESTED_REPORT.tmp"
mv "$ORVEL_NESTED_REPORT.tmp" "$ORVEL_NESTED_REPORT"
while kill -0 "$ORVEL_NESTED_OWNER" 2>/dev/null && [ -e "$ORVEL_NESTED_REPORT" ]; do sleep 1; done
"""


class NestedDesktop(Desktop):
    """Xvfb → a nested Wayland compositor (`mutter` or `kwin`) → its Xwayland, plus a session bus.
    `env` is the environment of an X11 client in that session; `outer_env` the outer server's."""

    def __init__(self, compositor, width=1280, height=800, keep=False, tray_host=False):
        if compositor not in COMPOSITORS:
            raise ValueError(f"no such compositor: {compositor}")
        super().__init__(width=width, height=height, keep=keep, tray_host=tray_host)
        self.compositor = compositor
        self.origin = (0, 0)  # the compositor's output on the outer screen
        self.outer_env = None
        self.natives = []
        self.reporter_pid = None
        self.marks = 0

    def _start(self):
        outer = self._x_server("xvfb", ["Xvfb", "-screen", "0",
                                        f"{self.width + 64}x{self.height + 64}x24",
                                        "-nolisten", "tcp"])
        env = self.env
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XAUTHORITY",
                  "XDG_DATA_HOME", "XDG_CACHE_HOME", "GDK_SCALE", "ORVEL_E2E_CONTROL",
                  "ORVEL_E2E_OPENED_LOG", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"):
            env.pop(k, None)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        # No GPU here: both compositors and the web views draw in software.
        env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        env["NO_AT_BRIDGE"] = "1"
        env["DISPLAY"] = ":" + outer.decode()
        self.outer_env = dict(env)

        self._start_session_bus(env)

        reporter = os.path.join(self.dir, "report-session.sh")
        with open(reporter, "w") as f:
            f.write(REPORTER)
        os.chmod(reporter, 0o755)
        report = os.path.join(self.dir, "session")
        home = os.path.join(self.dir, "compositor-home")
        os.makedirs(home, exist_ok=True)
        cenv = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                    ORVEL_NESTED_REPORT=report, ORVEL_NESTED_OWNER=str(os.getpid()),
                    GSETTINGS_BACKEND="memory")
        socket = f"wayland-orvel-{os.getpid()}"
        if self.compositor == "mutter":
            cenv["MUTTER_DEBUG_DUMMY_MODE_SPECS"] = f"{self.width}x{self.height}"
            argv = ["mutter", "--wayland", "--nested", "--wayland-display", socket, "--",
                    reporter]
            cenv["XDG_CURRENT_DESKTOP"] = "GNOME"
            # Its Xwayland then takes a display from :1024 up (mutter's rule for the login
            # screen's), not the lowest free one, which a person's session may want.
            cenv["RUNNING_UNDER_GDM"] = "1"
        else:
            # Debian's binary carries file capabilities, which a container may refuse to execute
            # ("Operation not permitted"); a plain copy runs without them.
            binary = os.path.join(self.dir, "kwin_wayland")
            shutil.copyfile(shutil.which("kwin_wayland"), binary)
            os.chmod(binary, 0o755)
            argv = [binary, "--x11-display", env["DISPLAY"], "--xwayland", "--socket", socket,
                    "--width", str(self.width), "--height", str(self.height), "--no-lockscreen",
                    "--no-global-shortcuts", reporter]
            cenv["XDG_CURRENT_DESKTOP"] = "KDE"
        self._spawn(self.compositor, argv, env=cenv)
        compositor = self.procs[-1][1]

        def reported():
            if compositor.poll() is not None:
                raise RuntimeError(f"{self.compositor} exited with status {compositor.returncode}"
                                   f" (log: {os.path.join(self.dir, self.compositor + '.log')})")
            return os.path.exists(report)
        wait_until(reported, 60, what=f"{self.compositor}'s Xwayland")
        with open(report) as f:
            display, xauthority, wayland, reporter_pid = (f.read().split("\n") + [""] * 4)[:4]
        self.reporter_pid = int(reporter_pid) if reporter_pid.isdigit() else None
        env["DISPLAY"] = display
        if xauthority:
            env["XAUTHORITY"] = xauthority
        env["WAYLAND_DISPLAY"] = wayland
        env["XDG_CURRENT_DESKTOP"] = cenv["XDG_CURRENT_DESKTOP"]
        env["XDG_SESSION_TYPE"] = "wayland"
        wait_until(lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
            capture_output=True).stdout, 30, what=f"{self.compositor} managing Xwayland")
        self.origin = wait_until(self._output_origin, 10, what="the compositor's output window")
        log(f"{self.compositor}: Xwayland {display}, Wayland {wayland}, output at {self.origin} "
            f"on the outer display {self.outer_env['DISPLAY']}")
        return self

    # ---- the session bus, as any client reads it ----

    def bus_call(self, dest, path, method, *args):
        return self.run("gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                        "--method", method, *args).strip()

    def bus_owner(self, name):
        """The pid of the process that owns `name` on the session bus, or None."""
        try:
            out = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        except AssertionError:
            return None
        m = re.search(r"uint32 (\d+)", out)
        return int(m.group(1)) if m else None

    def _output_origin(self):
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.outer_env,
                              capture_output=True, text=True, timeout=10).stdout
        for m in re.finditer(r"0x[0-9a-f]+ .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", tree):
            w, h, x, y = map(int, m.groups())
            if (w, h) == (self.width, self.height):
                return x, y
        return None

    # ---- a person at the desktop: through the outer server ----

    def stop(self):
        if self.reporter_pid:
            try:
                os.kill(self.reporter_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.reporter_pid = None
        super().stop()

    def outer(self, *args):
        r = subprocess.run(["xdotool", *[str(a) for a in args]], env=self.outer_env,
                           capture_output=True, timeout=10)
        if r.returncode != 0:
            raise AssertionError(f"xdotool {args} failed: {r.stderr.decode(errors='replace')}")

    def xdotool(self, *args):
        raise AssertionError("input to the Xwayland display would bypass the compositor: "
                             "use click, key or type_text")

    def pointer_to(self, x, y):
        # Not --sync: that waits for a motion, and there is none when the pointer is there already.
        self.outer("mousemove", self.origin[0] + int(x), self.origin[1] + int(y))

    def click(self, x, y, button=1):
        """A click at (x, y) of the session's screen."""
        self.pointer_to(x, y)
        time.sleep(0.1)
        self.outer("click", button)

    def key(self, *combos):
        self.outer("key", "--delay", "40", *combos)

    def type_text(self, text):
        self.outer("type", "--delay", "20", text)

    def screenshot(self, path=None):
        """The session's screen as the compositor shows it: (width, height, rgb bytes)."""
        x, y = self.origin
        raw = subprocess.run(["import", "-window", "root", "-crop",
                              f"{self.width}x{self.height}+{x}+{y}", "+repage", "-depth", "8",
                              "ppm:-"], env=self.outer_env, capture_output=True, timeout=20,
                             check=True).stdout
        if path:
            subprocess.run(["convert", "ppm:-", path], input=raw, check=True, timeout=20)
        return parse_ppm(raw)

    # ---- the native Wayland client ----

    def start_native(self, *args, name="terminal"):
        """A weston-terminal (native Wayland, so invisible to X11) with a plain shell; `args` as
        weston-terminal takes them (--maximized, --fullscreen)."""
        env = dict(self.env, SHELL="/bin/sh", ENV="", PS1="$ ")
        env.pop("DISPLAY", None)  # it speaks Wayland only
        p = self._spawn(f"native-{name}-{len(self.natives)}", ["weston-terminal", *args], env=env)
        self.natives.append(p)
        return p

    def native_has_keyboard(self, timeout=5):
        """Whether typed keys reach the native terminal: it runs a command typed through the
        outer server, which only the client with the keyboard receives."""
        self.marks += 1
        mark = os.path.join(self.dir, f"typed-{self.marks}")
        # Control+U first: the terminal's line discipline drops what earlier keys left on the line.
        self.key("ctrl+u")
        self.type_text(f"touch {mark}\n")
        try:
            wait_until(lambda: os.path.exists(mark), timeout, what="the typed command")
            return True
        except AssertionError:
            return False

    def active_x11_window(self):
        """_NET_ACTIVE_WINDOW on the Xwayland display (0: none of its windows, as when a native
        window is active)."""
        out = self.run("xprop", "-root", "_NET_ACTIVE_WINDOW", check=False)
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else 0
