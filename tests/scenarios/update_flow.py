#!/usr/bin/env python3
"""The update commands end to end through orvel-sim: a real loopback HTTP server, packages made
with tar and signed with minisign, and the installed bundle on disk.

usage: update_flow.py ORVEL_SIM
"""
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from sim_client import Checks, Sim

check = Checks()
failures = check.failures


class Routes:
    def __init__(self):
        self.table = {}

    def set(self, path, status, body=b"", content_type="application/json"):
        self.table[path] = (status, body, content_type)


routes = Routes()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, body, content_type = routes.table.get(self.path, (404, b"", "text/plain"))
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def log_message(self, *args):
        pass



def main():
    sim_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="orvel-update-flow-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", f"{work}/k.pub", "-s", f"{work}/k.key"],
                       check=True, capture_output=True)
        pubkey = base64.b64encode(open(f"{work}/k.pub", "rb").read()).decode()

        def package(version, marker):
            root = f"{work}/pkg-{version}"
            os.makedirs(f"{root}/Orvel-{version}/bin")
            # An update must carry a program this machine runs; the marker tells the bundles apart.
            shutil.copy(sim_binary, f"{root}/Orvel-{version}/bin/orvel")
            with open(f"{root}/Orvel-{version}/marker", "w") as f:
                f.write(marker)
            tarball = f"{work}/orvel-{version}.tar.gz"
            subprocess.run(["tar", "-czf", tarball, "-C", root, f"Orvel-{version}"], check=True)
            subprocess.run(["minisign", "-S", "-s", f"{work}/k.key", "-m", tarball,
                            "-t", f"version:{version}"], check=True, capture_output=True)
            signature = base64.b64encode(open(tarball + ".minisig", "rb").read()).decode()
            routes.set(f"/orvel-{version}.tar.gz", 200, open(tarball, "rb").read(),
                       "application/octet-stream")
            return signature

        def manifest(version, signature, url_path, notes=None):
            doc = {"version": version, "url": base + url_path, "signature": signature}
            if notes is not None:
                doc["notes"] = notes
            routes.set("/manifest.json", 200, json.dumps(doc).encode())

        def installed_bundle(name):
            bundle = f"{work}/{name}/Orvel"
            os.makedirs(f"{bundle}/bin")
            shutil.copy(sim_binary, f"{bundle}/bin/orvel")
            with open(f"{bundle}/marker", "w") as f:
                f.write("old")
            return bundle

        signature = package("0.2.0", "new")
        start = {"start": {"updater": {"endpoints": [base + "/manifest.json"], "pubkey": pubkey},
                           "version": "0.1.7", "bundle": installed_bundle("a")}}

        # Install before any check; check; the server then has nothing: the release is forgotten.
        sim = Sim(sim_binary)
        check("start", sim(start), {"ok": True})
        check("install before check", sim({"invoke": {"window": "card", "command": "update_install"}}),
              {"error": "no update found yet"})
        manifest("v0.2.0", signature, "/orvel-0.2.0.tar.gz", notes="Quieter pill")
        check("check finds", sim({"invoke": {"window": "card", "command": "update_check"}}),
              {"reply": {"version": "0.2.0", "notes": "Quieter pill"}})
        routes.set("/manifest.json", 204)
        check("check after 204", sim({"invoke": {"window": "card", "command": "update_check"}}),
              {"reply": None})
        check("install after 204", sim({"invoke": {"window": "card", "command": "update_install"}}),
              {"error": "no update found yet"})

        # A failing check keeps the release found before; the install then swaps the bundle.
        manifest("0.2.0", signature, "/orvel-0.2.0.tar.gz")
        check("check without notes", sim({"invoke": {"window": "pill", "command": "update_check"}}),
              {"reply": {"version": "0.2.0", "notes": None}})
        routes.set("/manifest.json", 200, b"{not json")
        failed = sim({"invoke": {"window": "pill", "command": "update_check"}})
        if "error" not in failed:
            failures.append(f"check of a body that is not JSON: expected an error, got {failed}")
        check("install answers, then restarts",
              sim({"invoke": {"window": "pill", "command": "update_install"}}), {"reply": None})
        state = sim({"state": True})
        check("restart requested", (state["restart"], state["exit"]), (True, 0))
        check("bundle replaced", open(start["start"]["bundle"] + "/marker").read(), "new")
        check("no page was told anything", state["told"], [])
        sim.close()

        # A failed download consumes the release.
        start["start"]["bundle"] = installed_bundle("b")
        sim = Sim(sim_binary)
        check("start again", sim(start), {"ok": True})
        manifest("0.2.0", signature, "/missing.tar.gz")
        check("check", sim({"invoke": {"window": "card", "command": "update_check"}}),
              {"reply": {"version": "0.2.0", "notes": None}})
        check("download 404", sim({"invoke": {"window": "card", "command": "update_install"}}),
              {"error": "`Download request failed with status: 404 Not Found`"})
        check("consumed", sim({"invoke": {"window": "card", "command": "update_install"}}),
              {"error": "no update found yet"})
        # Equal version: no update.
        manifest("0.1.7", signature, "/orvel-0.2.0.tar.gz")
        check("equal version", sim({"invoke": {"window": "card", "command": "update_check"}}),
              {"reply": None})
        check("old bundle intact", open(start["start"]["bundle"] + "/marker").read(), "old")
        sim.close()
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    check.finish()


if __name__ == "__main__":
    main()
