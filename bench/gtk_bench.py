#!/usr/bin/env python3
"""Benchmarks of the GTK backend on a private X desktop, each against bare WebKitGTK, with the
figures and their ratios from one run:

  bridge round trip  page → native → page through orvelMacInvoke vs a bare custom-scheme echo
  memory             PSS of every process (UI, web, network) for the program's three windows vs
                     three unrelated bare views, and vs one bare view
  start              process start to the pill page loaded vs a bare window loading that page,
                     for a normal start (dashboard shown too) and a start at login; every round's
                     ratio, then the medians
  browser            the same three pages in Chromium app windows (chromium --app=..., a profile
                     folder of its own), as users without the program keep the web app open:
                     memory (PSS of all its processes) and start to the pill page loaded, beside
                     the program's; Debian's chromium is installed when it is missing
  idle CPU           the program's processes over 60 s with nothing to do

  bench/gtk_bench.py --bench BUILD/bench/orvel-gtk-bench --devserver BUILD/.../orvel-devserver
                     --webapp webapp [--app BUILD/src/gtk/orvel] [--idle-seconds 60]
                     [--only bridge,memory,start,browser,idle]
"""

import argparse
import base64
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from orvel_e2e import Desktop, DevServer, descendants, free_port, port_answers, stop_process, wait_until  # noqa

CLK_TCK = os.sysconf("SC_CLK_TCK")


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return total


def names(pids):
    out = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


class Run:
    """One workload process; `lines` waits for its stdout lines."""

    def __init__(self, desktop, argv, env=None):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env or desktop.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        desktop.procs.append(("bench", self.proc))

    def line(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"{self.proc.args} ended before printing {prefix}")
            if line.startswith(prefix):
                return line.split()[1:] if " " in line else [], time.monotonic() - self.start
        raise TimeoutError(prefix)

    def stop(self):
        stop_process(self.proc)


def echo(d, bench, mode):
    r = Run(d, [bench, mode])
    values, _ = r.line("us_per_call", 120)
    r.proc.wait(10)
    return float(values[0])


def memory(d, bench, argv):
    r = Run(d, [bench] + argv)
    r.line("ready", 60)
    time.sleep(3)  # let the pages settle
    pids = descendants(r.proc.pid)
    kib = pss_kib(pids)
    procs = names(pids)
    r.stop()
    time.sleep(0.5)
    return kib, procs


def start_time(d, bench, argv):
    r = Run(d, [bench] + argv)
    _, elapsed = r.line("pill-loaded", 60)
    r.stop()
    return elapsed * 1000


# ---- Chromium, driven through its DevTools protocol (a WebSocket, spoken here by hand) ----------

def chromium_binary():
    found = shutil.which("chromium")
    if found:
        return found
    print("installing Debian's chromium for the browser figures", flush=True)
    subprocess.run(["apt-get", "install", "-y", "-qq", "chromium"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                   stdout=subprocess.DEVNULL)
    return shutil.which("chromium")


class DevTools:
    """One page target's DevTools WebSocket: sends a command, returns its result."""

    def __init__(self, ws_url):
        host_port, path = ws_url[len("ws://"):].split("/", 1)
        host, port = host_port.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host_port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"DevTools refused the WebSocket: {head[:80]!r}")
        self.next_id = 0

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("DevTools closed the WebSocket")
            data += chunk
        return data

    def call(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(self._read(2), "big")
            elif length == 127:
                length = int.from_bytes(self._read(8), "big")
            message = self._read(length)
            if first & 0x0F != 1:
                continue
            reply = json.loads(message)
            if reply.get("id") == self.next_id:
                return reply.get("result", {})

    def close(self):
        self.sock.close()


def devtools_pages(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
            return [t for t in json.load(r) if t.get("type") == "page"]
    except OSError:
        return []


def page_loaded_at(target):
    """When the page's load event ended, in seconds since the epoch; None before it has."""
    tools = DevTools(target["webSocketDebuggerUrl"])
    try:
        result = tools.call("Runtime.evaluate", returnByValue=True, expression=(
            "(() => { const n = performance.getEntriesByType('navigation')[0];"
            " return document.readyState === 'complete' && n && n.loadEventEnd > 0"
            " ? performance.timeOrigin + n.loadEventEnd : null; })()"))
        value = result.get("result", {}).get("value")
        return value / 1000 if value else None
    finally:
        tools.close()


def browser(d, chromium, origin, rounds):
    """Chromium with the three pages as app windows: (start-to-pill-loaded ms list, PSS KiB)."""
    # The pill's page first: the one the start is timed to, as for the program.
    pages = [origin + "/mac", origin + "/", origin + "/mac?view=card"]
    starts, kib, procs = [], None, []
    for round_ in range(rounds):
        profile = os.path.join(d.dir, f"chromium-{round_}")
        port = free_port()
        common = [chromium, f"--user-data-dir={profile}", f"--remote-debugging-port={port}",
                  "--no-first-run", "--no-default-browser-check", "--disable-sync",
                  "--password-store=basic", "--no-sandbox"]
        launched = time.time()
        first = subprocess.Popen(common + [f"--app={pages[0]}"], env=d.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(("chromium", first))
        wait_until(lambda: devtools_pages(port), 60, what="chromium's DevTools")
        # The other two pages as app windows of the same browser, as a user opens them.
        for page in pages[1:]:
            subprocess.run(common + [f"--app={page}"], env=d.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        loaded = {}

        def all_loaded():
            for target in devtools_pages(port):
                url = target.get("url", "")
                if url in pages and url not in loaded:
                    at = page_loaded_at(target)
                    if at:
                        loaded[url] = at
            return len(loaded) == len(pages)

        wait_until(all_loaded, 60, what="the three pages in chromium")
        starts.append((loaded[pages[0]] - launched) * 1000)
        if round_ == rounds - 1:
            time.sleep(3)  # let the pages settle, as for the program
            pids = descendants(first.pid)
            kib, procs = pss_kib(pids), names(pids)
        stop_process(first)
        time.sleep(0.5)
    return starts, kib, procs


def report_memory(d, a, origin, shell_kib, shell_procs):
    unrelated_kib, unrelated_procs = memory(d, a.bench, ["bare-views", origin, "3"])
    bare_kib, bare_procs = memory(d, a.bench, ["bare-views", origin, "1"])
    print(f"memory, three windows  {shell_kib / 1024:8.1f} MiB ({len(shell_procs)} processes)",
          flush=True)
    print(f"  vs three unrelated   {unrelated_kib / 1024:8.1f} MiB ({len(unrelated_procs)} "
          f"processes)   ratio {shell_kib / unrelated_kib:.2f} (goal <= 0.60)", flush=True)
    print(f"  vs one bare view     {bare_kib / 1024:8.1f} MiB ({len(bare_procs)} processes)"
          f"   ratio {shell_kib / bare_kib:.2f} (goal <= 1.30)", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--webapp", required=True)
    ap.add_argument("--app", help="the program, for the idle CPU figure")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="bridge,memory,start,browser,idle",
                    help="which figures, comma-separated")
    a = ap.parse_args()
    only = set(a.only.split(","))

    with Desktop() as d:
        d.env["HOME"] = os.path.join(d.dir, "bench-home")
        os.makedirs(d.env["HOME"])
        port = free_port()
        DevServer(d, a.devserver, port, a.webapp)
        origin = f"http://127.0.0.1:{port}"
        print(f"GTK backend benchmarks ({a.rounds} alternating rounds, medians)", flush=True)

        bridge, raw = [], []
        for _ in range(a.rounds if "bridge" in only else 0):
            bridge.append(echo(d, a.bench, "bridge-echo"))
            raw.append(echo(d, a.bench, "raw-echo"))
        if bridge:
            b, r = statistics.median(bridge), statistics.median(raw)
            print(f"bridge round trip      {b:8.1f} us   bare scheme echo {r:8.1f} us   "
                  f"ratio {b / r:.2f} (goal <= 1.20)", flush=True)

        shell_kib, shell_procs = memory(d, a.bench, ["shell-windows", origin])
        if "memory" in only:
            report_memory(d, a, origin, shell_kib, shell_procs)

        starts = {"visible": [], "login": [], "bare": []}
        for _ in range(a.rounds if only & {"start", "browser"} else 0):
            starts["visible"].append(start_time(d, a.bench, ["shell-windows", origin, "once"]))
            starts["bare"].append(start_time(d, a.bench, ["bare-views", origin, "1", "once"]))
            starts["login"].append(start_time(d, a.bench,
                                              ["shell-windows", origin, "once", "at-login"]))
        if "start" in only:
            for i, (v, b) in enumerate(zip(starts["visible"], starts["bare"])):
                print(f"  round {i + 1}: start to pill loaded {v:7.1f} ms, bare window {b:7.1f} ms, "
                      f"ratio {v / b:.2f}; at login {starts['login'][i]:7.1f} ms, ratio "
                      f"{starts['login'][i] / b:.2f}", flush=True)
            v, l, b = (statistics.median(starts[k]) for k in ("visible", "login", "bare"))
            print(f"start to pill loaded   {v:8.1f} ms   bare window {b:8.1f} ms   "
                  f"ratio {v / b:.2f} (goal <= 1.20)   [dashboard shown too]", flush=True)
            print(f"  started at login     {l:8.1f} ms   bare window {b:8.1f} ms   "
                  f"ratio {l / b:.2f} (goal <= 1.20)   [dashboard hidden]", flush=True)

        if "browser" in only:
            chromium = chromium_binary()
            version = subprocess.run([chromium, "--version"], capture_output=True,
                                     text=True).stdout.strip()
            browser_starts, browser_kib, browser_procs = browser(d, chromium, origin, a.rounds)
            v, c = statistics.median(starts["visible"]), statistics.median(browser_starts)
            print(f"browser ({version}), the same three pages as app windows", flush=True)
            print(f"  memory               {shell_kib / 1024:8.1f} MiB (Orvel, {len(shell_procs)} "
                  f"processes)   {browser_kib / 1024:8.1f} MiB (Chromium, {len(browser_procs)} "
                  f"processes)   ratio {shell_kib / browser_kib:.2f}", flush=True)
            print(f"  start to pill loaded {v:8.1f} ms (Orvel)   {c:8.1f} ms (Chromium)   "
                  f"ratio {v / c:.2f}", flush=True)

        if a.app and "idle" in only:
            if not port_answers(5173):
                DevServer(d, a.devserver, 5173, a.webapp)
            env = dict(d.env)
            env["HOME"] = os.path.join(d.dir, "home")
            os.makedirs(env["HOME"])
            app = subprocess.Popen([a.app], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            d.procs.append(("app", app))
            time.sleep(8)  # start-up and first paint
            pids = descendants(app.pid)
            before, t0 = cpu_ticks(pids), time.monotonic()
            time.sleep(a.idle_seconds)
            pids = descendants(app.pid)
            spent = (cpu_ticks(pids) - before) / CLK_TCK
            elapsed = time.monotonic() - t0
            print(f"idle CPU               {100 * spent / elapsed:8.3f} %   over {elapsed:.0f} s, "
                  f"{len(pids)} processes ({', '.join(sorted(set(names(pids))))}) "
                  f"(goal < 0.1 %)", flush=True)
            stop_process(app)


if __name__ == "__main__":
    main()
