#!/usr/bin/env python3
"""Runs scenario files through orvel-sim.

Each line of a scenario is {"event": EVENT, "expect": PARTIAL}: EVENT goes to orvel-sim as one
line, and its answer must contain PARTIAL (objects match on the keys given, everything else
exactly). "expect" may be left out. Lines starting with // are comments.
"""
import json
import subprocess
import sys


def contains(actual, expected, path="$"):
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return f"{path}: expected an object, got {json.dumps(actual)}"
        for key, value in expected.items():
            if key not in actual:
                return f"{path}.{key}: missing in {json.dumps(actual)[:300]}"
            problem = contains(actual[key], value, f"{path}.{key}")
            if problem:
                return problem
        return None
    if isinstance(expected, float) or isinstance(actual, float):
        if isinstance(actual, (int, float)) and isinstance(expected, (int, float)) and abs(actual - expected) < 1e-9:
            return None
    if actual != expected:
        return f"{path}: expected {json.dumps(expected)}, got {json.dumps(actual)[:300]}"
    return None


def run(sim, scenario):
    steps = []
    with open(scenario, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            steps.append((number, json.loads(line)))
    feed = "".join(
        (step["event"] if isinstance(step["event"], str) else json.dumps(step["event"])) + "\n"
        for _, step in steps)
    done = subprocess.run([sim], input=feed, capture_output=True, text=True, timeout=120)
    answers = done.stdout.splitlines()
    if len(answers) != len(steps):
        return [f"{scenario}: {len(steps)} events but {len(answers)} answers; stderr: {done.stderr[-500:]}"]
    failures = []
    for (number, step), answer in zip(steps, answers):
        if "expect" not in step:
            continue
        problem = contains(json.loads(answer), step["expect"])
        if problem:
            failures.append(f"{scenario}:{number}: {problem}")
    return failures


def main():
    sim, scenarios = sys.argv[1], sys.argv[2:]
    failures = []
    for scenario in scenarios:
        failures += run(sim, scenario)
    for failure in failures:
        print(failure)
    print(f"{len(scenarios) - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
