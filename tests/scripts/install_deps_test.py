#!/usr/bin/env python3
"""scripts/install-deps against stand-ins for what it runs (id, dpkg-query, sudo, apt-get, npm,
claude) on a PATH of its own: apt-get asks nothing, whether run as root or through sudo (which,
as the real one does, drops the environment it was given); a user whom sudo refuses, or who has no
sudo, is told what was needed and how to install it by hand; npm draws no progress bar."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "install-deps")

# What the script itself needs of the machine; everything else on its PATH is a stand-in.
TOOLS = ["bash", "sh", "env", "grep", "dirname", "cmp", "mkdir", "cp", "rm", "cat", "chmod"]

STAND_INS = {
    "id": '[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }; exec /usr/bin/id "$@"\n',
    # Every package is missing, unless FAKE_INSTALLED says they all are there.
    "dpkg-query": '[ -n "$FAKE_INSTALLED" ] && { printf "install ok installed"; exit 0; }; exit 1\n',
    # Like the real one: env_reset leaves the command none of the caller's variables.
    "sudo": 'echo "sudo $*" >> "$FAKE_LOG"\n'
            '[ -n "$FAKE_SUDO_REFUSES" ] && { echo "ada is not in the sudoers file." >&2; exit 1; }\n'
            'exec /usr/bin/env -i PATH="$PATH" FAKE_LOG="$FAKE_LOG" "$@"\n',
    "apt-get": 'echo "apt-get $* [DEBIAN_FRONTEND=$DEBIAN_FRONTEND]" >> "$FAKE_LOG"\n',
    "npm": 'echo "npm $*" >> "$FAKE_LOG"\nmkdir -p node_modules/.bin\n'
           'printf \'#!/bin/sh\\necho 1.0.0\\n\' > node_modules/.bin/claude\nchmod +x node_modules/.bin/claude\n',
    "claude": "echo 1.0.0\n",
}


def machine(root, without=()):
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    for tool in TOOLS:
        os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
    for name, body in STAND_INS.items():
        if name in without:
            continue
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU)
    return bin_dir


def run(target, uid, without=(), **env):
    with tempfile.TemporaryDirectory() as root:
        log = os.path.join(root, "log")
        open(log, "w").close()
        variables = {"PATH": machine(root, without), "HOME": root, "FAKE_UID": str(uid), "FAKE_LOG": log,
                     "VELLOMAR_TEST_PROGRAMS": os.path.join(root, "programs"), **env}
        done = subprocess.run(["bash", SCRIPT, target], env=variables, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        with open(log) as f:
            return done, f.read().splitlines()


QUIET = "-y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold --no-install-recommends clang-19 "
failures = []


def check(name, condition, done, lines):
    if not condition:
        failures.append(f"{name}: exit {done.returncode}\nlog:\n" + "\n".join(lines) +
                        f"\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}")


# Root, and a normal user through sudo: both apt-get runs see the setting and keep the
# configuration files the machine has.
for who, uid in (("root", 0), ("a normal user", 1000)):
    done, lines = run("run", uid)
    apt = [line for line in lines if line.startswith("apt-get")]
    check(f"{who}: two apt-get runs, both non-interactive", done.returncode == 0 and len(apt) == 2 and
          all(line.endswith("[DEBIAN_FRONTEND=noninteractive]") for line in apt), done, lines)
    check(f"{who}: update, then install asking nothing", apt[:1] == ["apt-get update -q [DEBIAN_FRONTEND=noninteractive]"] and
          len(apt) == 2 and apt[1].startswith("apt-get install " + QUIET), done, lines)
    sudo = [line for line in lines if line.startswith("sudo")]
    check(f"{who}: sudo only when not root", bool(sudo) == (uid != 0), done, lines)

# Refused by sudo, or without it: what was needed and the command that installs it.
for case, options in (("sudo refuses", {"FAKE_SUDO_REFUSES": "1"}), ("no sudo", {"without": ("sudo",)})):
    done, lines = run("run", 1000, **options)
    check(f"{case}: fails", done.returncode != 0, done, lines)
    check(f"{case}: says what to install and how", "could not install the packages make run needs" in done.stderr and
          "as root, run: apt-get install --no-install-recommends clang-19 g++ cmake" in done.stderr, done, lines)
    check(f"{case}: nothing installed", not any(line.startswith("apt-get") for line in lines), done, lines)

# npm installs the test programs without a progress bar.
done, lines = run("test", 1000, FAKE_INSTALLED="1")
npm = [line for line in lines if line.startswith("npm ")]
check("npm without a progress bar", done.returncode == 0 and len(npm) == 1 and "--no-progress" in npm[0].split(), done, lines)
check("nothing to install, no sudo", not any(line.startswith(("sudo", "apt-get")) for line in lines), done, lines)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
