#!/usr/bin/env python3
"""scripts/library-deps on small trees: an include whose library is not listed fails the check,
and so does a listed library that no file includes (a link nothing needs)."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "library-deps")


def tree(root, libraries):
    """libraries: {folder: (deps, {file: [includes]})}"""
    for folder, (deps, files) in libraries.items():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        listed = " ".join(f"vellomar::{d}" for d in deps)
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w") as f:
            f.write(f"vellomar_component({folder}\n  SOURCES {' '.join(files)}\n  DEPS {listed})\n")
        for name, includes in files.items():
            with open(os.path.join(root, folder, name), "w") as f:
                f.write("".join(f'#include "{i}"\n' for i in includes))


BASE = {"b": ([], {"b.hpp": []}), "c": ([], {"c.hpp": []})}
CASES = [
    # (name, library a, expected exit code, line expected in the output)
    ("listed and included", (["b"], {"a.cpp": ["b/b.hpp"]}), 0, "listings no include needs: 0"),
    ("listed, never included", (["b", "c"], {"a.cpp": ["b/b.hpp"]}), 1, "a lists c but none of its files includes it"),
    ("included, not listed", (["b"], {"a.cpp": ["b/b.hpp", "c/c.hpp"]}), 1, "a includes c without listing it"),
    ("included from a header of its own", (["c"], {"a.hpp": ["c/c.hpp"], "a.cpp": ["a/a.hpp"]}), 0,
     "listings no include needs: 0"),
]

failures = []
for name, a, code, line in CASES:
    with tempfile.TemporaryDirectory() as root:
        tree(root, {**BASE, "a": a})
        run = subprocess.run([sys.executable, SCRIPT, "--check", root], capture_output=True, text=True)
        if run.returncode != code or line not in run.stdout:
            failures.append(f"{name}: exit {run.returncode} (want {code}), output:\n{run.stdout}{run.stderr}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
