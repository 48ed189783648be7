"""A private X desktop for end-to-end tests: Xvfb, openbox, a session bus, dev servers, the
program under test and its test control socket, plus a tiny test runner.

Everything started here is stopped again, newest first, by pid."""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback


def log(text):
    print(f"[e2e] {text}", flush=True)


def wait_until(check, timeout=10.0, interval=0.1, what="condition"):
    """Polls `check` until it returns a truthy value, which is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # the thing polled may not exist yet
            last_error = e
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" +
                                 (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The displays the tests' X servers use: well above those of people's sessions and of
# servers that pick the lowest free number (Xwayland, -displayfd alone), below X's limit.
DISPLAY_BASE, DISPLAY_COUNT = 2000, 30000


def free_display():
    """A display number whose lock file and socket are absent, from a random start, so that
    parallel suites rarely try the same one."""
    start = random.randrange(DISPLAY_COUNT)
    for i in range(DISPLAY_COUNT):
        n = DISPLAY_BASE + (start + i) % DISPLAY_COUNT
        if not (os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}")):
            return n
    raise RuntimeError("no free X display")


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


HERE = os.path.dirname(os.path.abspath(__file__))


def system_python():
    """A Python that has the system's GObject bindings (python3-gi), for the stand-ins."""
    try:
        import gi  # noqa: F401
        return sys.executable
    except ImportError:
        return "/usr/bin/python3"


class Desktop:
    """Xvfb + openbox + dbus-daemon in a temporary folder, with a tray host on the bus (unless
    `tray_host` is false). With `resizable`, the desktop is an Xephyr screen inside the Xvfb
    one, whose size `xrandr -s` changes as a display's would."""

    def __init__(self, width=1440, height=900, scale=None, keep=False, resizable=False,
                 tray_host=True):
        self.width, self.height, self.scale = width, height, scale
        self.resizable = resizable
        self.tray_host = tray_host
        self.dir = tempfile.mkdtemp(prefix="orvel-e2e.")
        self.procs = []
        self.keep = keep
        self.env = dict(os.environ)

    def _spawn(self, name, argv, env=None, **kw):
        out = open(os.path.join(self.dir, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdout=kw.pop("stdout", out), stderr=out,
                             env=env or self.env, **kw)
        self.procs.append((name, p))
        return p

    def start(self, attempts=3):
        # Another Xvfb starting at the same moment can take the display this one picked: retry.
        for attempt in range(attempts):
            try:
                return self._start()
            except (RuntimeError, AssertionError) as e:
                if attempt == attempts - 1:
                    raise
                log(f"the desktop did not come up ({e}); trying again")
                for name, p in reversed(self.procs):
                    stop_process(p)
                self.procs.clear()
                self.env = dict(os.environ)
                shutil.rmtree(os.path.join(self.dir, "runtime"), ignore_errors=True)

    def _x_server(self, name, argv, env=None):
        """Starts an X server on a display no person uses (see free_display); returns its number
        as the server printed it."""
        for _ in range(20):
            display = free_display()
            r, w = os.pipe()
            server = subprocess.Popen(argv + [f":{display}", "-displayfd", str(w)], pass_fds=(w,),
                                      env=env, stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(self.dir, name + ".log"), "wb"))
            os.close(w)
            with os.fdopen(r, "rb") as f:
                number = f.readline().strip()
            if number:
                self.procs.append((name, server))
                return number
            # Another test's server took the display between the look and the start.
            stop_process(server)
        raise RuntimeError(f"{name} did not start")

    def _start(self):
        display_file = os.path.join(self.dir, "display")
        size = f"{self.width}x{self.height}"
        if self.resizable:
            host = self._x_server("xvfb", ["Xvfb", "-screen", "0", "1920x1200x24", "-nolisten",
                                           "tcp"])
            number = self._x_server("xephyr", ["Xephyr", "-screen", size, "-resizeable",
                                               "-nolisten", "tcp"],
                                    env=dict(os.environ, DISPLAY=":" + host.decode()))
        else:
            number = self._x_server("xvfb", ["Xvfb", "-screen", "0", size + "x24", "-nolisten",
                                             "tcp"])
        with open(display_file, "wb") as f:
            f.write(number)
        env = self.env
        env["DISPLAY"] = ":" + number.decode()
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
                  "XDG_DATA_HOME", "XDG_CACHE_HOME", "GDK_SCALE", "ORVEL_E2E_CONTROL",
                  "ORVEL_E2E_OPENED_LOG"):
            env.pop(k, None)
        if self.scale:
            env["GDK_SCALE"] = str(self.scale)
        # No GPU here: software rendering keeps the web views from drawing blank.
        env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        env["NO_AT_BRIDGE"] = "1"

        rc = os.path.join(self.dir, "openbox-rc.xml")
        with open(rc, "w") as f:
            f.write(openbox_rc())
        self._spawn("openbox", ["openbox", "--sm-disable", "--config-file", rc])
        wait_until(lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
            capture_output=True).stdout, 10, what="openbox")

        self._start_session_bus(env)
        return self

    def _start_session_bus(self, env):
        """A private session bus for the desktop's clients (in `env`), with the tray host where
        the desktop has one."""
        r, w = os.pipe()
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             f"--print-address={w}"], pass_fds=(w,))
        os.close(w)
        with os.fdopen(r, "rb") as f:
            address = f.readline().strip().decode()
        if not address:
            raise RuntimeError("the session bus did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.tray_host_proc = None
        if self.tray_host:
            self.start_tray_host()

    def standin(self, name, script, *args):
        """Starts one of the D-Bus stand-ins beside this file; returns once it owns its name."""
        out = os.path.join(self.dir, name + ".out")
        p = self._spawn(name, [system_python(), os.path.join(HERE, script)] + list(args),
                        stdout=open(out, "wb"))
        wait_until(lambda: open(out).read().startswith("ready") or p.poll() is not None, 10,
                   what=f"the {name} stand-in")
        if p.poll() is not None:
            raise RuntimeError(f"the {name} stand-in ended: " +
                               open(os.path.join(self.dir, name + ".log"), errors="replace").read())
        return p

    def stop_tray_host(self):
        if self.tray_host_proc:
            stop_process(self.tray_host_proc)
            self.tray_host_proc = None

    def start_tray_host(self):
        if not self.tray_host_proc:
            self.tray_host_control = os.path.join(self.dir, f"tray-host-{len(self.procs)}.control")
            self.tray_host_proc = self.standin("tray-host", "tray_host_standin.py", "--log",
                                               os.path.join(self.dir, "tray-items"),
                                               "--control", self.tray_host_control)

    def tray_host_request(self, line):
        """One request to the tray host (tray_host_standin.py's control socket): its answer."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(20)
            s.connect(self.tray_host_control)
            with s.makefile("rw", encoding="utf-8") as f:
                f.write(line + "\n")
                f.flush()
                return json.loads(f.readline())

    def tray_items(self):
        """The tray items as the desktop's panel reads them over D-Bus."""
        reply = self.tray_host_request("items")
        assert reply["ok"], reply
        return reply["items"]

    def tray_click(self, label):
        """Chooses the menu entry `label` of the newest tray item as a click in the panel does;
        returns the host's answer ({"ok": ...})."""
        return self.tray_host_request("click " + label)

    def portal(self, mode, answer="bind"):
        """The desktop portal stand-in on this desktop's bus (see portal_standin.py)."""
        return Portal(self, mode, answer)

    def stop(self):
        for name, p in reversed(self.procs):
            stop_process(p)
        self.procs.clear()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        # A test run cut short (ctest's timeout, ^C) still takes its desktop down.
        signal.signal(signal.SIGTERM, _exit_on_signal)
        signal.signal(signal.SIGHUP, _exit_on_signal)
        try:
            return self.start()
        except BaseException:
            self.keep = True
            log(f"logs kept in {self.dir}")
            self.stop()
            raise

    def __exit__(self, *exc):
        try:
            if exc[0] is not None:
                self.keep = True
                log(f"logs kept in {self.dir}")
        finally:
            self.stop()

    # ---- helpers that act as a person at the desktop ----

    def run(self, *argv, check=True, timeout=10):
        r = subprocess.run(list(argv), env=self.env, capture_output=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} failed: {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")

    def xdotool(self, *args):
        return self.run("xdotool", *[str(a) for a in args])

    def wmctrl(self, *args):
        return self.run("wmctrl", *[str(a) for a in args])

    def current_desktop(self):
        for line in self.wmctrl("-d").splitlines():
            parts = line.split()
            if len(parts) > 1 and parts[1] == "*":
                return int(parts[0])
        return None

    def screenshot(self, path=None):
        """The root window as (width, height, rgb bytes); also saved as PNG when `path` is given."""
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.env,
                             capture_output=True, timeout=20, check=True).stdout
        if path:
            subprocess.run(["convert", "ppm:-", path], input=raw, check=True, timeout=20)
        return parse_ppm(raw)


def _exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def parse_ppm(raw):
    # P6\n<w> <h>\n<max>\n<data>
    fields = []
    i = 0
    while len(fields) < 4:
        while raw[i:i + 1].isspace():
            i += 1
        if raw[i:i + 1] == b"#":
            while raw[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not raw[j:j + 1].isspace():
            j += 1
        fields.append(raw[i:j])
        i = j
    i += 1
    return int(fields[1]), int(fields[2]), raw[i:]


def region_pixels(shot, x, y, w, h):
    width, height, data = shot
    out = []
    for yy in range(max(0, y), min(height, y + h)):
        row = (yy * width) * 3
        for xx in range(max(0, x), min(width, x + w)):
            k = row + xx * 3
            out.append((data[k], data[k + 1], data[k + 2]))
    return out


def descendants(pid):
    """The process `pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def stop_process(p, timeout=5):
    if p.poll() is not None:
        return p.returncode
    p.send_signal(signal.SIGTERM)
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait(timeout)


class Portal:
    """portal_standin.py on the desktop's bus: its call log and its controls."""

    def __init__(self, desktop, mode, answer="bind"):
        self.desktop = desktop
        self.name = f"portal-{mode}-{len(desktop.procs)}"
        self.log_path = os.path.join(desktop.dir, self.name + ".calls")
        self.fifo = os.path.join(desktop.dir, self.name + ".control")
        self.proc = desktop.standin(self.name, "portal_standin.py", "--mode", mode, "--log",
                                    self.log_path, "--control", self.fifo, "--answer", answer)

    def calls(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def send(self, line):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def stop(self):
        stop_process(self.proc)


class DevServer:
    def __init__(self, desktop, binary, port, root=None):
        argv = [binary, "--port", str(port)]
        if root:
            argv += ["--root", root]
        self.port = port
        self.out = os.path.join(desktop.dir, f"devserver-{port}.out")
        self.proc = desktop._spawn(f"devserver-{port}", argv, stdout=open(self.out, "wb"))
        wait_until(lambda: port_answers(port), 10, what=f"the dev server on {port}")


WEB_APP_PORT = 5173  # the development build's origin, http://localhost:5173


def web_app(desktop, binary, root):
    """The development web app on its fixed port, started by this suite. Something else answering
    there (another clone's server on this machine) would be what gets tested: refused. ctest runs
    each suite in a network namespace of its own (tests/e2e/private_network), where the port is
    always free."""
    if port_answers(WEB_APP_PORT):
        raise RuntimeError(f"something already answers on port {WEB_APP_PORT}; this suite tests "
                           "only a web app it starts itself: run it in a network namespace of its "
                           "own (tests/e2e/private_network COMMAND...) or stop that server")
    return DevServer(desktop, binary, WEB_APP_PORT, root)


class Control:
    """Client of the program's ORVEL_E2E_CONTROL socket: one JSON answer per request line."""

    def __init__(self, path, timeout=20):
        self.path = path
        self.sock = wait_until(self._connect, timeout, what="the control socket")
        self.file = self.sock.makefile("rw", encoding="utf-8")

    def _connect(self):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(30)
        s.connect(self.path)
        return s

    def request(self, line):
        self.file.write(line.replace("\n", " ") + "\n")
        self.file.flush()
        answer = self.file.readline()
        if not answer:
            raise ConnectionError("the program closed the control socket")
        return json.loads(answer)

    def state(self):
        reply = self.request("state")
        assert reply["ok"], reply
        return reply["state"]

    def window(self, label):
        return self.state()["windows"][label]

    def eval(self, label, body):
        """Runs `body` as an async function in the page of window `label`; returns its value."""
        reply = self.request(f"eval {label} {body}")
        if not reply["ok"]:
            raise AssertionError(f"eval in {label} failed: {reply['error']}")
        return reply["value"]

    def invoke(self, label, command, args=None):
        """A page call of `command`; returns ("ok", value) or ("error", text)."""
        body = ("try { return ['ok', await window.orvelMacInvoke(%s, %s)]; }"
                " catch (e) { return ['error', String(e)]; }") % (
                    json.dumps(command), json.dumps(args if args is not None else {}))
        result = self.eval(label, body)
        return result[0], result[1]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Program:
    """The program under test with its own HOME, control socket and opened-address log."""

    def __init__(self, desktop, argv, home=None, name="app", extra_env=None):
        self.desktop = desktop
        self.home = home or tempfile.mkdtemp(prefix="home.", dir=desktop.dir)
        self.control_path = os.path.join(desktop.dir, f"{name}.control")
        self.opened_log = os.path.join(desktop.dir, f"{name}.opened")
        self.stderr_path = os.path.join(desktop.dir, f"{name}.stderr")
        env = dict(desktop.env)
        env["HOME"] = self.home
        env["ORVEL_E2E_CONTROL"] = self.control_path
        env["ORVEL_E2E_OPENED_LOG"] = self.opened_log
        env.update(extra_env or {})
        self.env = env
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.stderr_path, "wb"))
        desktop.procs.append((name, self.proc))
        self.control = None

    def connect(self, timeout=30):
        self.control = Control(self.control_path, timeout)
        return self.control

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait(self, timeout=15):
        return self.proc.wait(timeout)


class Runner:
    """Runs test functions in order against one context; prints one line per test and the
    closing 'N passed, N failed' line."""

    every = []  # the runners of this process, so that --only knows every test of the suite

    def __init__(self, name):
        self.name = name
        self.tests = []
        Runner.every.append(self)

    def test(self, fn):
        self.tests.append(fn)
        return fn

    def run(self, context, only=None):
        if only:
            # A name that is no test (renamed, mistyped) would otherwise pass by running nothing.
            known = {fn.__name__ for runner in Runner.every for fn in runner.tests}
            unknown = sorted(set(only) - known)
            if unknown:
                raise SystemExit(f"[e2e] --only names no test of this suite: {', '.join(unknown)}")
        passed = failed = 0
        for fn in self.tests:
            if only and fn.__name__ not in only:
                continue
            start = time.monotonic()
            try:
                fn(context)
                passed += 1
                log(f"PASS {self.name}.{fn.__name__} ({time.monotonic() - start:.1f}s)")
            except Exception:
                failed += 1
                log(f"FAIL {self.name}.{fn.__name__} ({time.monotonic() - start:.1f}s)")
                traceback.print_exc(file=sys.stdout)
        return passed, failed


def closing_check(desktop, passed, failed, name, check):
    """Runs the suite's closing check `check` as one more test and keeps the desktop's logs when
    anything failed; returns the new counts."""
    try:
        check()
        passed += 1
        log(f"PASS {name}")
    except AssertionError as e:
        failed += 1
        log(f"FAIL {name}: {e}")
    if failed:
        desktop.keep = True
        log(f"logs kept in {desktop.dir}")
    return passed, failed


def finish(passed, failed):
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)


def openbox_rc():
    """The system's openbox configuration with two workspaces, and no menus on the desktop's
    background: the tests click it with every button, and a menu would take the pointer and the
    keyboard after the right or the middle one."""
    with open("/etc/xdg/openbox/rc.xml") as f:
        text = f.read()
    text = re.sub(r'<context name="Root">.*?</context>', '<context name="Root"></context>', text,
                  count=1, flags=re.S)
    return text.replace("<number>4</number>", "<number>2</number>", 1)
