#!/usr/bin/env python3
"""scripts/test-skips on a CTest log: each reason once with its count and cases, whichever
executables the cases ran in; nothing at all when no case skipped."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "test-skips")

CAUSE = "Podman would run rootless here (uid 1000)"
ROOTLESS = "real-container tests skipped: " + CAUSE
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
[ RUN      ] PodmanDesktop.D
/src/tests/gateway_computer_use/podman_desktop_test.cpp:67: Skipped
real-container desktop skipped: {CAUSE}
[  SKIPPED ] PodmanDesktop.D (0 ms)
[ RUN      ] GatewayProcess.E
/src/tests/gateway_assembly/gateway_process_test.cpp:268: Skipped
real-container test skipped: {CAUSE}
[  SKIPPED ] GatewayProcess.E (0 ms)
[ RUN      ] AgentImages.F
/src/tests/container/images_test.cpp:64: Skipped
{CAUSE}
[  SKIPPED ] AgentImages.F (0 ms)
[ RUN      ] Xvfb.C
/src/tests/gateway_computer_use/xvfb_test.cpp:28: Skipped
no Xvfb here
[  SKIPPED ] Xvfb.C (0 ms)
"""

failures = []
for name, log, want in (
    ("two reasons", LOG, f"\n6 test cases skipped:\n  5 × {CAUSE}\n      (AgentImages.F, GatewayProcess.E, PodmanDesktop.D, ...)\n"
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
