#!/usr/bin/env python3
"""The release flow end to end on Linux: scripts/release-mac packs this build's install folder,
signs it with a throwaway minisign key and writes the manifest; the development server serves
that release; the application (orvel-sim) checks, installs it over an older install and asks to
restart.

usage: release_flow.py ORVEL_SIM ORVEL_DEVSERVER RELEASE_SCRIPT BUILD_DIR WEBAPP_DIR
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

from sim_client import Checks, Sim

check = Checks()



def main():
    sim_binary, devserver, release, build, webapp = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix="orvel-release-flow-")
    server = None
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", f"{work}/k.pub", "-s", f"{work}/k.key"],
                       check=True, capture_output=True)
        pubkey = base64.b64encode(open(f"{work}/k.pub", "rb").read()).decode()
        dist = f"{work}/dist"
        os.makedirs(dist)
        server = subprocess.Popen([devserver, "--port", "0", "--quiet", "--root", webapp,
                                   "--updates", dist], stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise RuntimeError(f"the development server did not start: {line!r}")
        base = line[len("listening on "):]

        made = subprocess.run([release, "--key", f"{work}/k.key", "--base-url", base + "/updates",
                               "--out", dist, "--notes", "Quieter pill", "--build-dir", build,
                               "--no-build"], capture_output=True, text=True)
        if made.returncode != 0:
            raise RuntimeError(f"scripts/release-mac failed:\n{made.stderr}")
        manifest = json.load(open(f"{dist}/mac.json"))
        version = manifest["version"]
        arch = os.uname().machine
        package = f"orvel-{version}-linux-{arch}.tar.gz"
        check("manifest platforms", sorted(manifest["platforms"]), [f"linux-{arch}-dir"])
        check("manifest url", manifest["platforms"][f"linux-{arch}-dir"]["url"],
              f"{base}/updates/{package}")
        # The updater holds the download to this size.
        check("manifest size", manifest["platforms"][f"linux-{arch}-dir"]["size"],
              os.path.getsize(f"{dist}/{package}"))
        listing = subprocess.run(["tar", "-tzf", f"{dist}/{package}"], capture_output=True,
                                 text=True, check=True).stdout.split()
        check("one top folder", sorted({entry.split("/")[0] for entry in listing}),
              [f"orvel-{version}"])
        subprocess.run(["minisign", "-V", "-p", f"{work}/k.pub", "-m", f"{dist}/{package}"],
                       check=True, capture_output=True)

        installed = f"{work}/apps/orvel"
        os.makedirs(f"{installed}/bin")
        with open(f"{installed}/bin/orvel", "w") as f:
            f.write("old")
        sim = Sim(sim_binary)
        check("start", sim({"start": {"updater": {"endpoints": [base + "/updates/mac.json"],
                                                  "pubkey": pubkey},
                                      "version": "0.0.9", "bundle": installed}}), {"ok": True})
        check("check", sim({"invoke": {"window": "card", "command": "update_check"}}),
              {"reply": {"version": version, "notes": "Quieter pill"}})
        check("install", sim({"invoke": {"window": "card", "command": "update_install"}}),
              {"reply": None})
        state = sim({"state": True})
        check("restart requested", (state["restart"], state["exit"]), (True, 0))
        sim.close()
        check("the release is installed",
              open(f"{installed}/bin/orvel", "rb").read() ==
              open(os.path.join(build, "src", "gtk", "orvel"), "rb").read(), True)
        check("the launcher entry came along",
              os.path.exists(f"{installed}/share/applications/io.orvel.mac.desktop"), True)
        entry = open(f"{installed}/share/applications/io.orvel.mac.desktop").read()
        check("the launcher's actions run the program with their action",
              [line.split('/bin/orvel"', 1)[1] for line in entry.splitlines()
               if line.startswith('Exec="/')],
              [""] + [f" --action {a}" for a in ("park", "card", "pill", "timer")])
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    check.finish()


if __name__ == "__main__":
    main()
