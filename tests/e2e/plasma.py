"""A real Plasma session from a Debian folder for end-to-end tests: the folder's KWin nested in a
private Xvfb with its own Xwayland (and kglobalaccel's daemon, which KWin runs inside itself), the
folder's session bus, its portal frontend with KDE's backend (started by that bus, as in a
session), kded with its StatusNotifierWatcher (the tray), and the folder's weston-terminal as the
native window. The program under test runs on this machine, against that Xwayland and that bus.

Each program from the folder runs in a mount namespace of its own, chrooted into the folder, with
/tmp, /dev, /proc and /sys bound at the same paths: the desktop's runtime folder, its home and the
program's install all live below /tmp, so the portal sees the launcher and the program where the
program says they are, as it does in one session."""

import json
import os
import re
import shutil
import subprocess

from compositors import REPORTER, NestedDesktop
import desktop_folder
from desktop_folder import TAG, DesktopFolder, end_tagged, lay_out
from orvel_e2e import log, wait_until

# Version of the desktop -> (Debian suite, package list in tools/debian-folders).
VERSIONS = {"6.3": ("trixie", "plasma-trixie"), "6.7": ("testing", "plasma-testing")}

PORTAL = "org.freedesktop.portal.Desktop"
WATCHER = "org.kde.StatusNotifierWatcher"


def folder_for(version):
    """The Debian folder of Plasma `version`, laid out on its first use and kept after."""
    suite, listname = VERSIONS[version]
    return lay_out(suite, listname)


def folder_missing():
    """Why no Plasma folder can be laid out or entered here, or None."""
    needed = ["Xvfb", "xdotool", "xprop", "xwininfo", "import", "gdbus"]
    missing = [b for b in needed if not shutil.which(b)]
    if missing:
        return f"not installed: {', '.join(missing)} (scripts/setup installs them)"
    return desktop_folder.folder_missing()


class PlasmaDesktop(NestedDesktop):
    """Xvfb -> the folder's KWin -> its Xwayland, with the folder's session bus, portal, kded and
    kglobalaccel. `home` is the session's home (the program's too); `env` the environment of an
    X11 client in the session."""

    def __init__(self, folder, version, width=1280, height=800, keep=False, binds=()):
        super().__init__("kwin", width=width, height=height, keep=keep, tray_host=False)
        self.version = version
        self.home = os.path.join(self.dir, "home")
        self.folder = DesktopFolder(folder, os.path.join(self.dir, "run"), binds)
        self.tag = os.path.basename(self.dir)
        self.session_env = None
        self.scripts = 0

    def start(self, attempts=1):
        # One try: a desktop that does not come up is the suite's to try once more, on a new one.
        return super().start(attempts)

    def in_folder(self, argv):
        return self.folder.argv(argv)

    def _start(self):
        outer = self._x_server("xvfb", ["Xvfb", "-screen", "0",
                                        f"{self.width + 64}x{self.height + 64}x24",
                                        "-nolisten", "tcp"])
        env = self.env
        for k in list(env):
            if k.startswith(("XDG_", "DBUS_", "WAYLAND_", "QT_", "KDE", "ORVEL_", "GDK_")) or \
                    k in ("XAUTHORITY", "DISPLAY"):
                env.pop(k)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(os.path.join(self.home, ".config"), exist_ok=True)
        env.update({TAG: self.tag}, XDG_RUNTIME_DIR=runtime, HOME=self.home,
                   LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1",
                   DISPLAY=":" + outer.decode(), XDG_CURRENT_DESKTOP="KDE",
                   XDG_SESSION_DESKTOP="KDE", KDE_FULL_SESSION="true",
                   KDE_SESSION_VERSION="6", XDG_SESSION_TYPE="wayland",
                   # As Plasma's start-up sets it: KDE finds applications through its menu.
                   XDG_MENU_PREFIX="plasma-")
        self.outer_env = dict(env)

        socket = f"wayland-orvel-{os.getpid()}"
        # The folder's buses, so that they start the folder's services. KWin asks for the portal
        # as it starts: what the bus starts has the session's Wayland display from the first.
        self.session_env = {"WAYLAND_DISPLAY": socket, "QT_QPA_PLATFORM": "wayland"}
        self.session_env.update({k: env[k] for k in (
            "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE",
            "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "XDG_MENU_PREFIX", "HOME",
            "LIBGL_ALWAYS_SOFTWARE", TAG)})
        bus_env = dict(env, **self.session_env)
        bus_env.pop("DISPLAY")
        self.folder.system_bus(self, bus_env)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.folder.session_bus(
            self, bus_env, os.path.join(runtime, "bus"))

        reporter = os.path.join(self.dir, "report-session.sh")
        with open(reporter, "w") as f:
            f.write(REPORTER)
        os.chmod(reporter, 0o755)
        report = os.path.join(self.dir, "session")
        # Debian's binary carries file capabilities, which a container may refuse to execute
        # ("Operation not permitted"); a plain copy runs without them.
        binary = os.path.join(self.dir, "kwin_wayland")
        shutil.copyfile(self.folder.path("/usr/bin/kwin_wayland"), binary)
        os.chmod(binary, 0o755)
        cenv = dict(env, ORVEL_NESTED_REPORT=report, ORVEL_NESTED_OWNER=str(os.getpid()))
        # Global shortcuts stay on: KWin's kglobalaccel is what KDE's portal binds through.
        argv = [binary, "--x11-display", env["DISPLAY"], "--xwayland", "--socket", socket,
                "--width", str(self.width), "--height", str(self.height), "--no-lockscreen",
                reporter]
        compositor = self._spawn("kwin", self.in_folder(argv), env=cenv)

        def reported():
            if compositor.poll() is not None:
                raise RuntimeError(f"KWin exited with status {compositor.returncode}"
                                   f" (log: {os.path.join(self.dir, 'kwin.log')})")
            return os.path.exists(report)
        wait_until(reported, 60, what="KWin's Xwayland")
        with open(report) as f:
            display, xauthority, wayland, reporter_pid = (f.read().split("\n") + [""] * 4)[:4]
        self.reporter_pid = int(reporter_pid) if reporter_pid.isdigit() else None
        env["DISPLAY"] = display
        if xauthority:
            env["XAUTHORITY"] = xauthority
        env["WAYLAND_DISPLAY"] = wayland
        wait_until(lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
            capture_output=True).stdout, 30, what="KWin managing Xwayland")
        self.origin = wait_until(self._output_origin, 20, what="the compositor's output window")
        # Two virtual desktops, so that "on every desktop" means more than the one there is.
        self.bus_call("org.kde.KWin", "/VirtualDesktopManager",
                      "org.kde.KWin.VirtualDesktopManager.createDesktop", "1", "Two")
        wait_until(lambda: "uint32 2" in self.bus_property(
            "org.kde.KWin", "/VirtualDesktopManager", "org.kde.KWin.VirtualDesktopManager",
            "count"), 10, what="a second virtual desktop")

        # Xwayland's display, known only now, for what the bus starts from here on.
        self.session_env["DISPLAY"] = display
        if xauthority:
            self.session_env["XAUTHORITY"] = xauthority
        self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.UpdateActivationEnvironment",
                      "{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}"
                                      for k, v in self.session_env.items()) + "}")
        # kded, as Plasma's start-up runs it, with the StatusNotifierWatcher module.
        self._spawn("kded", self.in_folder(["kded6"]), env=dict(env, **self.session_env))
        wait_until(lambda: self.bus_owner(WATCHER), 30, what="kded's StatusNotifierWatcher")
        log(f"Plasma {self.version}: Xwayland {display}, Wayland {wayland}, output at "
            f"{self.origin} on the outer display {self.outer_env['DISPLAY']}")
        return self

    def stop(self):
        super().stop()
        # What the bus started on demand (the portal, its backend) has init as its parent.
        end_tagged(self.tag)

    def bus_property(self, dest, path, interface, name):
        return self.bus_call(dest, path, "org.freedesktop.DBus.Properties.Get", interface, name)

    # ---- KWin's own view ----

    def windows(self):
        """Every window KWin manages, native and X11: [{"caption", "class", "active", "pid"}],
        as a KWin script reads them (it prints to KWin's log)."""
        self.scripts += 1
        mark = f"orvel-windows-{self.scripts}"
        os.makedirs(os.path.join(self.dir, "kwin-scripts"), exist_ok=True)
        script = os.path.join(self.dir, "kwin-scripts", mark + ".js")
        with open(script, "w") as f:
            f.write(f'print("{mark} " + JSON.stringify(workspace.windowList().map((w) => ('
                    '{caption: w.caption, class: w.resourceClass, active: w.active, '
                    'pid: w.pid, x: w.x, y: w.y, width: w.width, height: w.height, '
                    'hidden: w.hidden, minimized: w.minimized, opacity: w.opacity, '
                    'type: w.windowType, onAllDesktops: w.onAllDesktops, '
                    'desktops: w.desktops.map((v) => v.id)}))));\n')
        number = self.bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript",
                               script, mark).strip("(),")
        self.bus_call("org.kde.KWin", f"/Scripting/Script{number}", "org.kde.kwin.Script.run")

        def printed():
            with open(os.path.join(self.dir, "kwin.log"), errors="replace") as f:
                for line in f:
                    if f"{mark} " in line:
                        return [json.loads(line.split(f"{mark} ", 1)[1])]
        windows = wait_until(printed, 10, what="KWin's window list")[0]
        self.bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", mark)
        return windows

    def desktops(self):
        """KWin's virtual desktops' ids, in order, and the current one's."""
        out = self.bus_property("org.kde.KWin", "/VirtualDesktopManager",
                                "org.kde.KWin.VirtualDesktopManager", "desktops")
        current = self.bus_property("org.kde.KWin", "/VirtualDesktopManager",
                                    "org.kde.KWin.VirtualDesktopManager", "current")
        return re.findall(r"'([0-9a-f-]{36})'", out), re.findall(r"'([^']+)'", current)[0]

    def switch_desktop(self, number):
        """Makes KWin's virtual desktop `number` (from 0) the current one, as its pager does."""
        ids = self.desktops()[0]
        self.bus_call("org.kde.KWin", "/VirtualDesktopManager",
                      "org.freedesktop.DBus.Properties.Set", "org.kde.KWin.VirtualDesktopManager",
                      "current", f"<'{ids[number]}'>")
        wait_until(lambda: self.desktops()[1] == ids[number], 5, what=f"desktop {number} current")

    def active_x11_window(self):
        """The X11 client window KWin has made active, or 0. (KWin 6.7 names a window of its own
        in _NET_ACTIVE_WINDOW while a Wayland window is active, where 6.3 names none.)"""
        xid = super().active_x11_window()
        out = self.run("xprop", "-root", "_NET_CLIENT_LIST", check=False)
        clients = {int(x, 16) for x in re.findall(r"0x[0-9a-f]+", out)}
        return xid if xid in clients else 0

    # ---- the native Wayland client, from the folder ----

    def start_native(self, *args, name="terminal"):
        env = dict(self.env, SHELL="/bin/sh", ENV="", PS1="$ ")
        env.pop("DISPLAY", None)  # it speaks Wayland only
        p = self._spawn(f"native-{name}-{len(self.natives)}",
                        self.in_folder(["weston-terminal", *args]), env=env)
        self.natives.append(p)
        return p
