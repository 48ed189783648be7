#!/usr/bin/env python3
"""Fails a test run in which a suite skipped without leave: reads ctest's JUnit files
(--output-junit) and the list of allowed skips (tests/skips.txt), and prints every skip with the
suite's own reason. A skip passes only when its suite is listed and the listed condition holds
on this machine (a root-only test may skip for a developer, never in CI, which runs as root).

    check_skips.py [--allowed tests/skips.txt] JUNIT.xml...

A gtest case that calls GTEST_SKIP ends with "[  SKIPPED ]"; ctest marks it skipped, but its
JUnit file records it as run, so the output is read too (ctest must keep it: give ctest
--test-output-size-passed large enough)."""

import argparse
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def allowed_skips(path):
    entries, current = {}, {}
    with open(path) as f:
        for line in list(f) + [""]:
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if current:
                    if set(current) != {"name", "why", "where"}:
                        sys.exit(f"{path}: {current.get('name', '?')} needs name, why and where")
                    entries[current["name"]] = current
                current = {}
                continue
            key, sep, value = line.partition(": ")
            if not sep or key not in ("name", "why", "where"):
                sys.exit(f"{path}: expected 'name|why|where: ...', not {line!r}")
            current[key] = value
    return entries


def skips(junit):
    """(name, the suite's own words) for each skipped case of one JUnit file."""
    out = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        text = case.findtext("system-out") or ""
        skipped = case.find("skipped") is not None or case.get("status") == "notrun"
        gtest = re.search(r"^\[  SKIPPED \]", text, re.M)
        if skipped or gtest:
            said = [l.strip() for l in text.splitlines()
                    if "SKIPPED" in l or "Skipped" in l or "skip" in l.lower()]
            # gtest prints the reason on the line after "Skipped".
            m = re.search(r"Skipped\n(.+)", text)
            out.append((case.get("name"), m.group(1).strip() if m else "; ".join(said[:2])))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--allowed", default=os.path.join(here, "skips.txt"))
    ap.add_argument("junit", nargs="+")
    a = ap.parse_args()
    allowed = allowed_skips(a.allowed)
    bad = 0
    for junit in a.junit:
        for name, said in skips(junit):
            entry = allowed.get(name)
            holds = entry and subprocess.run(["bash", "-c", entry["where"]]).returncode == 0
            verdict = "allowed here" if holds else "NOT ALLOWED here" if entry else "NOT ALLOWED"
            print(f"[skips] {name} skipped ({said or 'no reason given'}): {verdict}"
                  + (f" ({entry['why']})" if holds else ""))
            bad += not holds
    if bad:
        print(f"[skips] {bad} suite(s) skipped without leave: a skip here is a failure unless "
              f"{a.allowed} names the suite, why, and a condition that holds here")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
