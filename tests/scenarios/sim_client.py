"""What the flow scripts share: orvel-sim driven one JSON event a line, and a list of failures
that ends in the closing 'N passed, N failed' line."""
import json
import subprocess
import sys


class Sim:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def __call__(self, event):
        self.proc.stdin.write(json.dumps(event) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, label, actual, expected):
        if actual != expected:
            self.failures.append(
                f"{label}: expected {json.dumps(expected)}, got {json.dumps(actual)}")

    def finish(self):
        for failure in self.failures:
            print(failure)
        print(f"{0 if self.failures else 1} passed, {1 if self.failures else 0} failed")
        sys.exit(1 if self.failures else 0)
