#!/usr/bin/env python3
"""scripts/check-docs on small trees: each kind of fault it exists for is reported, and a tree
without one passes. Usage: check_docs_test.py <vellomar>"""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-docs")
VELLOMAR = sys.argv[1]

GUIDE = "# A guide\n\n## Who may talk\n\nText.\n"
CASES = [
    # (name, README text, the line expected in the output; None: no fault)
    ("all sound",
     "See [the guide](docs/guide.md#who-may-talk) and `src/main.cpp`.\n\n```sh\n"
     "vellomar agent run scout   # a comment\nvellomar run --yes\n```\n", None),
    ("missing link target", "[x](docs/nothing.md)\n", "README.md:1: link to a missing file: docs/nothing.md"),
    ("missing anchor", "[x](docs/guide.md#nobody)\n", "README.md:1: link to a missing heading: docs/guide.md#nobody"),
    ("missing path", "Read `src/gone.cpp`.\n", "README.md:1: no such path: src/gone.cpp"),
    ("unknown command", "Run `vellomar agent lst`.\n", "'lst' is not a command of `vellomar agent`"),
    ("unknown option", "```\nvellomar run --no-such-option\n```\n", "`vellomar run` has no option --no-such-option"),
]

failures = []
for name, readme, expected in CASES:
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "src"))
        open(os.path.join(root, "src", "main.cpp"), "w").close()
        with open(os.path.join(root, "docs", "guide.md"), "w") as f:
            f.write(GUIDE)
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(readme)
        run = subprocess.run([sys.executable, SCRIPT, "--vellomar", VELLOMAR, root], capture_output=True, text=True)
        ok = run.returncode == 0 if expected is None else run.returncode == 1 and expected in run.stdout
        if not ok:
            failures.append(f"{name}: exit {run.returncode}, output:\n{run.stdout}{run.stderr}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
