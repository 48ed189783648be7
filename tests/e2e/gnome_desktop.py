"""A real GNOME session for end-to-end tests: GNOME Shell from a Debian folder (48 from Debian
13, 50 from Debian testing; tools/debian-folders/gnome-*.txt), nested in a private Xvfb with its
own Xwayland, a system bus and a session bus of the folder's own, so that the portal frontend,
GNOME's portal backend and its shortcuts dialog are the ones the bus starts in that release.

The session's home is the one the program under test gets, and the program's install prefix is
bound into the folder at its own path: the portal finds the program's launcher and checks its
program as it would in a user's session. Keys and clicks go to the outer X server, which the
shell reads as its input devices (see compositors.py)."""

import os
import re
import shutil
import subprocess
import time

from compositors import NestedDesktop
from desktop_folder import TAG, DesktopFolder, end_tagged, folder_missing, lay_out
from orvel_e2e import Desktop, log, wait_until

# version: (Debian suite, package list)
RELEASES = {48: ("trixie", "gnome-trixie"), 50: ("testing", "gnome-testing")}
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
PORTAL = "org.freedesktop.portal.Desktop"

# What a first login would otherwise put over the screen's top centre (the banner that a session
# as root gets, the tour), animations that only slow the test down, and the wallpaper (a picture
# to load and draw, all of it under the terminal).
SETTINGS = [
    ("org.gnome.desktop.background", "picture-options", "'none'"),
    ("org.gnome.shell", "enabled-extensions", f"['{APPINDICATOR}']"),
    ("org.gnome.shell", "disable-user-extensions", "false"),
    ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
    ("org.gnome.desktop.notifications", "show-banners", "false"),
    ("org.gnome.desktop.interface", "enable-animations", "false"),
]


def gnome_missing(version):
    """Why GNOME `version` cannot be run here (no tool to lay its folder out), or None."""
    why = folder_missing()
    if why:
        return why
    for tool in ("Xvfb", "xdotool", "xprop", "xwininfo", "import", "gdbus"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            return f"{tool} is not installed (scripts/setup installs it)"
    return None


class GnomeDesktop(NestedDesktop):
    """Xvfb → GNOME Shell `version` from its Debian folder → its Xwayland, with the folder's
    buses. `home` is the session user's home (give it to the program), `env` an X11 client's
    environment in the session, `outer_env` the outer server's."""

    def __init__(self, version, width=1280, height=800, keep=False, binds=()):
        Desktop.__init__(self, width=width, height=height, keep=keep, tray_host=False)
        self.version = version
        self.compositor = f"gnome-shell-{version}"
        self.origin = (0, 0)
        self.outer_env = None
        self.natives = []
        self.reporter_pid = None
        self.marks = 0
        self.home = os.path.join(self.dir, "home")
        self.binds = list(binds)
        self.folder = None

    def start(self, attempts=1):
        # A shell that does not come up is the suite's to try again (once, on a new desktop).
        return super().start(attempts)

    def _start(self):
        suite, packages = RELEASES[self.version]
        root = lay_out(suite, packages)
        outer = self._x_server("xvfb", ["Xvfb", "-screen", "0",
                                        f"{self.width + 64}x{self.height + 64}x24",
                                        "-nolisten", "tcp"])
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(self.home, exist_ok=True)
        self.folder = DesktopFolder(root, os.path.join(self.dir, "run"), self.binds)
        self.wayland = f"wayland-orvel-{os.getpid()}"
        # The session's environment, as a login gives it: the bus starts the portal and its
        # backends with it, so the Wayland socket is named before the shell makes it.
        session = {
            "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": self.home, "USER": "root", "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": runtime, "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_DESKTOP": "gnome", "XDG_SESSION_TYPE": "wayland",
            "WAYLAND_DISPLAY": self.wayland,
            # No GPU here: the shell, its dialogs and the web views draw in software.
            "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", TAG: self.dir,
        }
        self.folder.system_bus(self, dict(session))
        address = self.folder.session_bus(self, dict(session),
                                          os.path.join(self.dir, "session-bus"))
        session["DBUS_SESSION_BUS_ADDRESS"] = address
        self.session_env = session
        if self.version >= 49:
            # The development kit shows the shell through a screen-cast stream.
            for name in ("pipewire", "wireplumber"):
                self.folder.spawn(self, name, [name], dict(session))
            wait_until(lambda: b"WirePlumber" in self.folder.run_once(
                ["pw-cli", "ls", "Client"], session).stdout, 30,
                what="pipewire with its session manager")
        for schema, key, value in SETTINGS:
            r = self.folder.run_once(["gsettings", "set", schema, key, value], session)
            if r.returncode != 0:
                raise RuntimeError(f"gsettings set {schema} {key}: {r.stderr.decode()}")

        shell_env = dict(session, DISPLAY=":" + outer.decode(),
                         MUTTER_DEBUG_DUMMY_MODE_SPECS=f"{self.width}x{self.height}")
        if self.version >= 49:
            # Its viewer is a GTK 4 window on the outer server (not a client of the shell it
            # shows), drawn without GL, which Xvfb's software GLX leaves black.
            shell_env.pop("WAYLAND_DISPLAY")
            shell_env.update(GDK_BACKEND="x11", GSK_RENDERER="cairo")
        shell = self.folder.spawn(self, "gnome-shell", self.shell_argv(), shell_env)
        shell_log = os.path.join(self.dir, "gnome-shell.log")

        def xwayland():
            if shell.poll() is not None:
                raise RuntimeError(f"gnome-shell exited with status {shell.returncode} (log: "
                                   f"{shell_log})")
            m = re.search(r"Using public X11 display (:\d+)", open(shell_log, errors="replace")
                          .read())
            auth = [n for n in os.listdir(runtime) if n.startswith(".mutter-Xwaylandauth.")]
            return m and auth and (m.group(1), os.path.join(runtime, auth[0]))
        display, xauthority = wait_until(xwayland, 60, what="GNOME Shell's Xwayland")

        env = self.env
        for k in list(env):
            if k.startswith(("XDG_", "DBUS_", "WAYLAND_", "GDK_", "ORVEL_E2E_")) or k in (
                    "DISPLAY", "XAUTHORITY", "GSETTINGS_BACKEND"):
                env.pop(k)
        for k in ("XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                  "XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                  "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_DMABUF_RENDERER", "NO_AT_BRIDGE"):
            env[k] = session[k]
        env["DISPLAY"], env["XAUTHORITY"] = display, xauthority
        self.outer_env = dict(env, DISPLAY=":" + outer.decode())
        self.outer_env.pop("XAUTHORITY")
        # What the bus starts from now on (the portal's dialogs are Wayland clients; an X11 one
        # goes to the shell's Xwayland, never the outer server).
        self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method",
                 "org.freedesktop.DBus.UpdateActivationEnvironment",
                 f"{{'DISPLAY': '{display}', 'XAUTHORITY': '{xauthority}'}}")
        wait_until(lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
            capture_output=True).stdout, 30, what="GNOME Shell managing Xwayland")
        # Started before its monitor changes size: the development kit's viewer is resized to
        # give the monitor the suite's size, and a shell resized while it starts up never ends
        # its start-up.
        shell_log = os.path.join(self.dir, "gnome-shell.log")
        wait_until(lambda: "GNOME Shell started" in open(shell_log, errors="replace").read(), 30,
                   what="GNOME Shell started")
        self.origin = wait_until(self._output_origin, 20, what="the shell's output window")
        self.leave_the_overview()
        log(f"GNOME Shell {self.version}: Xwayland {display}, Wayland {self.wayland}, output at "
            f"{self.origin} on the outer display {self.outer_env['DISPLAY']}")
        return self

    def shell_argv(self):
        # GNOME 49 and later nest only through mutter's development kit.
        nesting = "--nested" if self.version < 49 else "--devkit"
        return ["gnome-shell", nesting, "--wayland", "--wayland-display", self.wayland]

    def _output_origin(self):
        if self.version < 49:
            return super()._output_origin()
        # The development kit's viewer: its monitor is the viewer's content, below its header
        # bar, inside its border; the viewer is resized to give the monitor the size asked for.
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.outer_env,
                              capture_output=True, text=True, timeout=10).stdout
        m = re.search(r"(0x[0-9a-f]+) \"Mutter Development Kit\".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)",
                      tree)
        if not m:
            return None
        xid = m.group(1)
        w, h, x, y = map(int, m.groups()[1:])
        size = self.monitor_size()
        if not size:
            return None
        if size != (self.width, self.height):
            self.outer("windowsize", xid, w + self.width - size[0], h + self.height - size[1])
            return None
        border = (w - self.width) // 2
        self.viewer = xid
        return x + border, y + h - self.height - border

    def monitor_size(self):
        """The session's one monitor's size, as the shell's display configuration has it."""
        try:
            out = self.bus_call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                "org.gnome.Mutter.DisplayConfig.GetCurrentState")
        except AssertionError:
            return None
        # A monitor's current mode: ('WxH@R', W, H, refresh, scale, [scales], {'is-current': ...}).
        sizes = re.findall(r"\('(\d+)x(\d+)@[\d.]+', \d+, \d+, [\d.]+, [\d.]+, \[[^]]*\], "
                           r"\{[^}]*'is-current': <true>", out)
        return (int(sizes[0][0]), int(sizes[0][1])) if len(sizes) == 1 else None

    def leave_the_overview(self):
        """The shell shows the overview at login; Escape leaves it, as it does for a person."""
        time.sleep(1)
        self.pointer_to(self.width // 2, self.height // 2)
        self.key("Escape")
        time.sleep(0.5)

    def click(self, x, y, button=1):
        """A click at (x, y) of the session's screen, once the shell has the pointer there: a
        press that comes with the motion may land where the pointer was."""
        self.pointer_to(x, y)
        time.sleep(0.2)
        self.pointer_to(x + 1, y)
        time.sleep(0.2)
        self.outer("click", button)

    # ---- the session's own programs ----

    def folder_env(self, **extra):
        """The environment of a program of the folder in this session."""
        return dict(self.session_env, DISPLAY=self.env["DISPLAY"],
                    XAUTHORITY=self.env["XAUTHORITY"], **extra)

    def start_native(self, *args, name="terminal"):
        """The folder's weston-terminal (native Wayland, so invisible to X11) with a plain shell;
        `args` as weston-terminal takes them (--maximized, --fullscreen)."""
        env = self.folder_env(SHELL="/bin/sh", ENV="", PS1="$ ")
        env.pop("DISPLAY")
        p = self.folder.spawn(self, f"native-{name}-{len(self.natives)}",
                              ["weston-terminal", *args], env)
        self.natives.append(p)
        return p

    def stop(self):
        keep, self.keep = self.keep, True
        try:
            super().stop()
            end_tagged(self.dir)
        finally:
            self.keep = keep
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)
