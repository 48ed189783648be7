"""Programs of another Debian release's desktop, run from a folder laid out by
scripts/debian-folder, beside the program built here.

Each program starts in a mount namespace of its own whose root is the folder, with this machine's
/tmp, /dev, /proc and /sys, and the paths given (the user's home, the program's install prefix)
bound at the same paths. The desktop's programs and the program under test then see one file
system where it matters: a portal that checks a launcher's Exec= finds the program where the
program says it is, and sockets in /tmp and the runtime folder are the same files for both.
/run is a folder of the desktop's own, so that its system bus is private to it.

As root the namespace is a plain one (`unshare -m`); otherwise a user namespace (`unshare -U -r
-m`) does the mounts and the chroot, and the folder's programs run as its root, which is the
caller outside. (A chrooted process may not make another user namespace to be the caller's own
user again.) Their buses then also let in clients that cannot prove a user (ANONYMOUS): a client
outside, such as the program under test, names its real user, which the bus sees as root."""

import os
import shutil
import signal
import subprocess
import time

from orvel_e2e import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Run by the machine's sh in the new namespace: $1 the folder, $2 its /run, $3 the
# colon-separated paths to bind, $4 the folder to start in, the rest the command.
ENTER = r"""set -e
root=$1 run=$2 binds=$3 cwd=$4
shift 4
mount --make-rprivate /
for p in /tmp /dev /proc /sys; do mount --rbind "$p" "$root$p"; done
IFS=:
for p in $binds; do
  [ -n "$p" ] || continue
  if [ -d "$p" ]; then mkdir -p "$root$p"; else mkdir -p "$root${p%/*}"; : >>"$root$p"; fi
  mount --rbind "$p" "$root$p"
done
unset IFS
mount --bind "$run" "$root/run"
[ ! -s /etc/machine-id ] || mount --bind /etc/machine-id "$root/etc/machine-id"
exec chroot "$root" sh -c 'cd "$0" 2>/dev/null || cd /; exec "$@"' "$cwd" "$@"
"""


def machine_root():
    """Whether this process is the machine's root, not a user namespace's."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            return f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        return True


def folder_missing():
    """Why no desktop folder can be made or entered here, or None."""
    for tool in ("unshare", "mmdebstrap", "chroot", "mount"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/setup installs it)"
    if os.geteuid() != 0:
        r = subprocess.run(["unshare", "-U", "-r", "-m", "true"], capture_output=True)
        if r.returncode != 0:
            return ("this user may not make user namespaces: "
                    + r.stderr.decode(errors="replace").strip())
    return None


def lay_out(suite, package_list):
    """The folder of Debian `suite` with tools/debian-folders/`package_list`.txt, made by
    scripts/debian-folder when it is missing or out of date (its progress goes to stderr)."""
    r = subprocess.run([os.path.join(ROOT, "scripts", "debian-folder"), suite, package_list],
                       stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"scripts/debian-folder {suite} {package_list} failed "
                           f"(status {r.returncode})")
    return r.stdout.strip().splitlines()[-1]


TAG = "ORVEL_E2E_FOLDER_SESSION"


def end_tagged(tag, timeout=5):
    """Ends every process whose environment has TAG=`tag`: what a session's buses started on
    demand outlives them (they are started with init as their parent), and it is ended with the
    session. SIGTERM first, SIGKILL for what is left after `timeout` seconds."""
    needle = f"{TAG}={tag}".encode()

    def tagged():
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        with open(f"/proc/{entry}/stat") as st:
                            if st.read().rsplit(")", 1)[1].split()[0] != "Z":
                                pids.append(int(entry))
            except OSError:
                continue
        return pids

    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in tagged():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + timeout
        while tagged() and time.monotonic() < deadline:
            time.sleep(0.1)


class DesktopFolder:
    """A desktop's folder, entered by every program started through it. `binds` are host paths
    seen at the same paths inside; `run` the host folder that is the folder's /run. Give every
    program of one session TAG=<a tag of its own> in its environment and end the session's
    strays with end_tagged(tag)."""

    def __init__(self, root, run, binds=()):
        self.root = os.path.realpath(root)
        self.run = run
        self.binds = [os.path.realpath(b) for b in binds]
        os.makedirs(run, exist_ok=True)

    def bind(self, path):
        """One more path seen at the same place by programs started from now on."""
        path = os.path.realpath(path)
        if path not in self.binds:
            self.binds.append(path)

    def argv(self, argv, cwd="/"):
        """`argv` (paths as the folder has them) run in the folder."""
        for b in self.binds:
            if ":" in b:
                raise ValueError(f"a path with ':' cannot be bound: {b}")
        prefix = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-U", "-r", "-m"]
        return prefix + ["sh", "-c", ENTER, "enter", self.root, self.run, ":".join(self.binds),
                         cwd] + list(argv)

    def _bus_config(self, kind):
        """The bus's configuration: the folder's own as the machine's root; otherwise (a user,
        or root of a user namespace) one that runs as that user and also lets in clients who
        cannot prove their user (see above), written into `run`."""
        if machine_root():
            return []
        path = os.path.join(self.run, f"{kind}-bus.conf")
        if kind == "session":
            body = "<include>/usr/share/dbus-1/session.conf</include>"
        else:  # its own changes to a user not mapped here, and starts services as root
            body = ("<type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>"
                    "<auth>EXTERNAL</auth>"
                    "<policy context=\"default\"><allow send_destination=\"*\"/>"
                    "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                    "<includedir>/usr/share/dbus-1/system.d</includedir>")
        with open(path, "w") as f:
            f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    f"<busconfig>{body}<auth>ANONYMOUS</auth><allow_anonymous/></busconfig>\n")
        return [f"--config-file={path}"]

    def path(self, inside):
        """The host path of `inside` (an absolute path in the folder)."""
        return os.path.join(self.root, inside.lstrip("/"))

    def has(self, inside):
        return os.path.lexists(self.path(inside))

    def spawn(self, desktop, name, argv, env, **kw):
        """Starts `argv` in the folder as one of `desktop`'s processes (logged, stopped with it)."""
        return desktop._spawn(name, self.argv(argv), env=env, **kw)

    def run_once(self, argv, env, timeout=30):
        return subprocess.run(self.argv(argv), env=env, capture_output=True, timeout=timeout)

    def system_bus(self, desktop, env):
        """A system bus of the folder's own dbus-daemon, at /run/dbus/system_bus_socket inside
        (and so at `run`/dbus/system_bus_socket outside)."""
        os.makedirs(os.path.join(self.run, "dbus"), exist_ok=True)
        os.chmod(os.path.join(self.run, "dbus"), 0o755)
        socket = os.path.join(self.run, "dbus", "system_bus_socket")
        config = self._bus_config("system") or ["--system"]
        p = self.spawn(desktop, "system-bus", ["dbus-daemon", *config, "--nofork",
                                               "--nopidfile"], env)
        wait_until(lambda: os.path.exists(socket) or p.poll() is not None, 30,
                   what="the folder's system bus")
        if p.poll() is not None:
            raise RuntimeError(f"the folder's system bus ended with status {p.returncode}")
        return p

    def session_bus(self, desktop, env, socket):
        """A session bus of the folder's own dbus-daemon listening on `socket` (a host path the
        folder sees at the same place), so that the services it starts on demand are the
        folder's; its clients inherit `env`. Returns the bus's address."""
        address = f"unix:path={socket}"
        config = self._bus_config("session") or ["--session"]
        p = self.spawn(desktop, "session-bus", ["dbus-daemon", *config, "--nofork",
                                                "--nopidfile", f"--address={address}"], env)
        wait_until(lambda: os.path.exists(socket) or p.poll() is not None, 30,
                   what="the folder's session bus")
        if p.poll() is not None:
            raise RuntimeError(f"the folder's session bus ended with status {p.returncode}")
        return address
