#!/usr/bin/env python3
"""scripts/test-skips on a CTest log: each reason once with its count and cases, whichever
executables the cases ran in; nothing at all when no case skipped."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "test-skips")

ROOTLESS = "real-container tests skipped: Podman would run rootless here (uid 1000)"
LOG = f"""[ RUN      ] PodmanSandbox.A
/src/tests/container/podman_test.cpp:46: Skipped
{ROOTLESS}

[  SKIPPED ] PodmanSandbox.A (0 ms)
[ RUN      ] Other.Passes
[       OK ] Other.Passes (3 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] PodmanSandbox.A
<end of output>
[ RUN      ] SandboxInPodman.B
/src/tests/gateway_dispatch/sandbox_test.cpp:138: Skipped
{ROOTLESS}
[  SKIPPED ] SandboxInPodman.B (1 ms)
[ RUN      ] Xvfb.C
/src/tests/gateway_computer_use/xvfb_test.cpp:28: Skipped
no Xvfb here
[  SKIPPED ] Xvfb.C (0 ms)
"""

failures = []
for name, log, want in (
    ("two reasons", LOG, f"\n3 test cases skipped:\n  2 × {ROOTLESS}\n      (PodmanSandbox.A, SandboxInPodman.B)\n"
                         "  1 × no Xvfb here\n      (Xvfb.C)\n"),
    ("none skipped", "[ RUN      ] Other.Passes\n[       OK ] Other.Passes (3 ms)\n", ""),
):
    with tempfile.NamedTemporaryFile("w", suffix=".log") as f:
        f.write(log)
        f.flush()
        run = subprocess.run([sys.executable, SCRIPT, f.name], capture_output=True, text=True)
    if run.returncode != 0 or run.stdout != want:
        failures.append(f"{name}: exit {run.returncode}, output:\n{run.stdout!r}\nwanted:\n{want!r}\n{run.stderr}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
