#!/usr/bin/env python3
"""Puts small plausible bugs into the product, one at a time, and tells which ones every suite
that covers them still passes. Run by hand before calling a round of test work done; not part of
CI, and it takes a while (each mutation rebuilds what it touches and runs its suites).

    tools/mutate.py [--clone DIR] [--list FILE] [--jobs N] [--only ID...] [--commit REV]
                    [--no-baseline]

It works only in a clone of its own (DIR, by default /tmp/mutate-<user>), never in the tree it
is started from, which others may be editing: the clone is made from this tree's HEAD (or
--commit), or moved to it when it exists, with one build folder kept in it (DIR/build/mutate).
Before any mutation the suites of every mutation run once unmutated and must pass (a failing
baseline would make every mutation look caught). Then, for each mutation: the file's text is replaced (the text must
occur exactly once), the build redone (ninja rebuilds what depends on the file), the suites run,
the file restored. The end-to-end suites run in a network namespace of their own where the
system allows one (see tests/e2e/private_network), as ctest runs them.

The list (tools/mutations.txt) holds one mutation per paragraph:

    id: card-right-click
    behaviour: the card folds on a click of any button in another application
    file: src/app/card.h
    find: .left = true, .right = true, .other = true};
    replace: .left = true, .right = false, .other = true};
    tests: ^(Card\\.|scenario\\.windows$|e2e\\.app$)

`tests` is a ctest regular expression. Results: "killed" (a suite failed; the first few are
named), "SURVIVED" (every suite passed), "no build" (the mutation does not compile: rewrite it),
"stale" (the text is not found once in the file: the code moved on). Exit status 0 when no
mutation survived, 1 otherwise."""

import argparse
import getpass
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_list(path):
    mutations, current = [], {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if current:
                    mutations.append(current)
                current = {}
                continue
            key, sep, value = line.partition(": ")
            if not sep or key not in ("id", "behaviour", "file", "find", "replace", "tests"):
                sys.exit(f"{path}:{number}: expected 'id|behaviour|file|find|replace|tests: ...'")
            current[key] = value
    if current:
        mutations.append(current)
    ids = set()
    for m in mutations:
        missing = {"id", "behaviour", "file", "find", "replace", "tests"} - m.keys()
        if missing:
            sys.exit(f"{path}: mutation {m.get('id', '?')} lacks {', '.join(sorted(missing))}")
        if m["id"] in ids:
            sys.exit(f"{path}: two mutations are called {m['id']}")
        ids.add(m["id"])
    return mutations


def run(argv, **kw):
    return subprocess.run(argv, text=True, **kw)


def prepare_clone(clone, commit):
    real_clone, real_root = os.path.realpath(clone), os.path.realpath(ROOT)
    if real_clone == real_root or real_clone.startswith(real_root + os.sep):
        sys.exit(f"the clone {clone} is inside {ROOT}: mutations never touch the tree in use")
    head = run(["git", "-C", ROOT, "rev-parse", commit], capture_output=True,
               check=True).stdout.strip()
    if not os.path.isdir(os.path.join(clone, ".git")):
        run(["git", "clone", "--quiet", "--no-checkout", ROOT, clone], check=True)
    else:
        run(["git", "-C", clone, "fetch", "--quiet", ROOT, head], check=True)
    # Only the clone's own tree is moved; a mutation left behind by a killed run goes too.
    run(["git", "-C", clone, "checkout", "--quiet", "--force", "--detach", head], check=True)
    # What scripts/setup installs into the tree (the reference URL parser's packages), as here.
    for folder in ("tests/url-reference/node_modules",):
        if os.path.isdir(os.path.join(ROOT, folder)) and not os.path.isdir(os.path.join(clone, folder)):
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(clone, folder), symlinks=True)
    return head


def build(clone, build_dir, jobs):
    env = dict(os.environ, CCACHE_BASEDIR=clone, CCACHE_NOHASHDIR="true",
               CCACHE_SLOPPINESS="time_macros,include_file_mtime,include_file_ctime")
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        r = run(["cmake", "--preset", "dev", "-B", build_dir], cwd=clone, env=env,
                capture_output=True)
        if r.returncode:
            return False, r.stdout + r.stderr
    r = run(["cmake", "--build", build_dir, f"-j{jobs}"], cwd=clone, env=env,
            capture_output=True)
    return r.returncode == 0, r.stdout + r.stderr


def suite_names(build_dir, regex):
    out = run(["ctest", "--test-dir", build_dir, "-N", "-R", regex], capture_output=True,
              check=True).stdout
    return {m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (\S+)$", out, re.M)}


def private_network():
    return run(["unshare", "-n", "true"], capture_output=True).returncode == 0


def ctest(build_dir, regex, jobs, junit):
    """Runs the suites matching `regex`: (the names of those that failed, how many ran)."""
    if os.path.exists(junit):
        os.remove(junit)
    argv = ["ctest", "--test-dir", build_dir, "-R", regex, "-j", str(jobs), "--timeout", "600",
            "--output-junit", junit]
    if private_network():
        # Port 5173 and the X displays' abstract sockets are then this run's own.
        argv = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + argv
    r = run(argv, capture_output=True)
    failed, ran = [], 0
    try:
        for case in ET.parse(junit).getroot().iter("testcase"):
            ran += 1
            status = case.get("status")
            if status not in ("run", "passed") or case.find("failure") is not None:
                failed.append(case.get("name"))
    except (OSError, ET.ParseError):
        failed.append(f"(ctest: {r.stdout[-300:]}{r.stderr[-300:]})")
    return failed, ran


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clone", default=f"/tmp/mutate-{getpass.getuser()}")
    ap.add_argument("--list", default=os.path.join(ROOT, "tools", "mutations.txt"))
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 2))
    ap.add_argument("--only", nargs="*", help="the ids of the mutations to run")
    ap.add_argument("--commit", default="HEAD",
                    help="the commit to mutate (an earlier one, for a before-and-after)")
    ap.add_argument("--no-baseline", action="store_true",
                    help="skip the unmutated run (when it passed a moment ago)")
    a = ap.parse_args()

    mutations = parse_list(a.list)
    if a.only:
        unknown = set(a.only) - {m["id"] for m in mutations}
        if unknown:
            sys.exit(f"no mutation called {', '.join(sorted(unknown))} in {a.list}")
        mutations = [m for m in mutations if m["id"] in a.only]
    for m in mutations:
        re.compile(m["tests"])

    clone = os.path.abspath(a.clone)
    head = prepare_clone(clone, a.commit)
    build_dir = os.path.join(clone, "build", "mutate")
    junit = os.path.join(build_dir, "mutate-junit.xml")
    print(f"[mutate] {len(mutations)} mutations of {head[:12]} in {clone}", flush=True)
    ok, out = build(clone, build_dir, a.jobs)
    if not ok:
        sys.exit(f"the unmutated clone does not build:\n{out[-3000:]}")
    if not a.no_baseline:
        # ctest's expressions allow ten groups at most: the union is of the suites' names.
        names = set()
        for regex in {m["tests"] for m in mutations}:
            names |= suite_names(build_dir, regex)
        union = "^(" + "|".join(re.escape(n).replace("\\-", "-") for n in sorted(names)) + ")$"
        failed, ran = ctest(build_dir, union, a.jobs, junit)
        if failed or not ran:
            sys.exit(f"the unmutated suites fail ({ran} ran): {', '.join(failed) or 'none ran'}")
        print(f"[mutate] baseline: {ran} suites pass unmutated", flush=True)

    results = []
    for i, m in enumerate(mutations, 1):
        path = os.path.join(clone, m["file"])
        start = time.monotonic()
        with open(path, encoding="utf-8") as f:
            original = f.read()
        count = original.count(m["find"])
        if count != 1:
            outcome, detail = "stale", f"the text occurs {count} times"
        else:
            try:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original.replace(m["find"], m["replace"]))
                ok, out = build(clone, build_dir, a.jobs)
                if not ok:
                    errors = [l for l in out.splitlines() if "error" in l]
                    outcome, detail = "no build", (errors[0] if errors else out[-200:]).strip()
                else:
                    failed, ran = ctest(build_dir, m["tests"], a.jobs, junit)
                    if not ran:
                        outcome, detail = "stale", f"no suite matches {m['tests']}"
                    elif failed:
                        outcome = "killed"
                        detail = ", ".join(failed[:4]) + (" ..." if len(failed) > 4 else "")
                    else:
                        outcome, detail = "SURVIVED", f"{ran} suites passed"
            finally:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)
        took = time.monotonic() - start
        results.append((m, outcome, detail))
        print(f"[mutate] {i}/{len(mutations)} {m['id']}: {outcome} ({detail}) {took:.0f} s",
              flush=True)
    # Put the unmutated build back, so the next run starts from it.
    build(clone, build_dir, a.jobs)

    print()
    width = max(len(m["id"]) for m, _, _ in results)
    for m, outcome, detail in results:
        print(f"{outcome:9} {m['id']:{width}}  {m['behaviour']}")
    survived = [m for m, outcome, _ in results if outcome == "SURVIVED"]
    killed = sum(1 for _, outcome, _ in results if outcome == "killed")
    other = len(results) - killed - len(survived)
    print(f"\n{killed} killed, {len(survived)} survived, {other} neither (stale or no build)")
    sys.exit(1 if survived or other else 0)


if __name__ == "__main__":
    main()
