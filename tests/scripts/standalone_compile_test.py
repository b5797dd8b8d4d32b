#!/usr/bin/env python3
"""scripts/standalone-compile on a small build: a file that leans on its unity neighbour's include
fails the check, and so does one that leans on the precompiled header; once fixed it passes, a
file that passed is not parsed again until it or a header it reads changes, and a new build
directory parses none whose text passed before."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "standalone-compile")
COMPILER = shutil.which("clang++-19") or shutil.which("clang++") or shutil.which("c++")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run(build, cache):
    return subprocess.run([sys.executable, SCRIPT, "-j", "2", build], capture_output=True, text=True,
                          env={**os.environ, "XDG_CACHE_HOME": cache})


failures = []


def expect(name, ok, output):
    if not ok:
        failures.append(f"{name}:\n{output}")


with tempfile.TemporaryDirectory() as root:
    src, build = os.path.join(root, "src"), os.path.join(root, "build")
    write(os.path.join(src, "lib", "first.cpp"), "#include <utility>\nint first() { int a = 1; return std::exchange(a, 2); }\n")
    write(os.path.join(src, "lib", "second.cpp"), "int second() { int a = 1; return std::exchange(a, 3); }\n")
    write(os.path.join(src, "lib", "third.cpp"), '#include "lib/third.hpp"\nint third() { return THIRD; }\n')
    write(os.path.join(src, "lib", "third.hpp"), "#pragma once\n#define THIRD 3\n")
    write(os.path.join(src, "lib", "alone.cpp"), "#include <vector>\nint alone() { return static_cast<int>(std::vector<int>{1}.size()); }\n")
    pch = os.path.join(build, "pch.hxx")
    write(pch, "#include <mutex>\n")
    write(os.path.join(src, "lib", "locked.cpp"), "std::mutex m;\n")
    unity = os.path.join(build, "lib", "CMakeFiles", "lib.dir", "Unity", "unity_0_cxx.cxx")
    write(unity, "".join(f'/* generated */\n#include "{os.path.join(src, "lib", n)}"\n' for n in ("first.cpp", "second.cpp", "third.cpp", "locked.cpp")))
    write(os.path.join(build, "CMakeCache.txt"), f"CMAKE_HOME_DIRECTORY:INTERNAL={root}\n")
    flags = f"{COMPILER} -I{src} -std=c++20 -O0 -fsanitize=address -Xclang -include -Xclang {pch}"
    entries = [
        {"directory": build, "command": f"{flags} -o lib/unity.o -c {unity}", "file": unity},
        {"directory": build, "command": f"{COMPILER} -I{src} -std=c++20 -o alone.o -c {os.path.join(src, 'lib', 'alone.cpp')}",
         "file": os.path.join(src, "lib", "alone.cpp")},
    ]
    write(os.path.join(build, "compile_commands.json"), json.dumps(entries))

    first = run(build, os.path.join(root, "cache"))
    out = first.stdout + first.stderr
    expect("a neighbour's include and the header's are caught", first.returncode == 1 and
           "src/lib/second.cpp does not compile on its own" in out and "src/lib/locked.cpp does not compile on its own" in out
           and "first.cpp does not" not in out and "third.cpp does not" not in out and "alone.cpp does not" not in out
           and "6 files, 6 parsed" in out, out)

    write(os.path.join(src, "lib", "second.cpp"), "#include <utility>\nint second() { int a = 1; return std::exchange(a, 3); }\n")
    write(os.path.join(src, "lib", "locked.cpp"), "#include <mutex>\nstd::mutex m;\n")
    fixed = run(build, os.path.join(root, "cache"))
    out = fixed.stdout + fixed.stderr
    expect("fixed files pass, and only the failing ones are parsed again", fixed.returncode == 0 and "6 files, 2 parsed" in out, out)

    # A build directory of its own (a new clone, another worktree) parses nothing that passed.
    shutil.rmtree(os.path.join(build, "standalone-compile"))
    again = run(build, os.path.join(root, "cache"))
    out = again.stdout + again.stderr
    expect("a new build directory parses no text that passed", again.returncode == 0 and
           "6 files, 0 parsed (0 unchanged since they passed, 6 read only what passed before)" in out, out)

    # A header a passing file reads changes: that file is parsed again, and found wanting.
    time.sleep(0.01)
    write(os.path.join(src, "lib", "third.hpp"), "#pragma once\n")
    changed = run(build, os.path.join(root, "cache"))
    out = changed.stdout + changed.stderr
    expect("a changed header parses its readers again", changed.returncode == 1 and "6 files, 2 parsed" in out and
           "src/lib/third.cpp does not compile on its own" in out, out)

# Files that read the same outside headers share them from one precompiled header, read first. A
# project header read before its own include of a name's header then sees the name too early:
# each header they read is parsed on its own, so the one that leans on its reader's includes is
# still found, and the files that read it do not pass with it.
with tempfile.TemporaryDirectory() as root:
    src, build = os.path.join(root, "src"), os.path.join(root, "build")
    write(os.path.join(src, "lib", "names.hpp"), "#pragma once\ninline std::string name() { return \"x\"; }\n")
    names = ("a", "b", "c", "d")
    for n in names:
        write(os.path.join(src, "lib", f"{n}.cpp"),
              f'#include "lib/names.hpp"\n\n#include <string>\n#include <vector>\n'
              f'std::vector<std::string> {n}() {{ return {{name()}}; }}\n')
    unity = os.path.join(build, "lib", "CMakeFiles", "lib.dir", "Unity", "unity_0_cxx.cxx")
    write(unity, "".join(f'#include "{os.path.join(src, "lib", n + ".cpp")}"\n' for n in names))
    write(os.path.join(build, "CMakeCache.txt"), f"CMAKE_HOME_DIRECTORY:INTERNAL={root}\n")
    write(os.path.join(build, "compile_commands.json"), json.dumps(
        [{"directory": build, "command": f"{COMPILER} -I{src} -std=c++20 -o lib/unity.o -c {unity}", "file": unity}]))

    leaning = run(build, os.path.join(root, "cache"))
    out = leaning.stdout + leaning.stderr
    expect("a header that leans on its reader's includes is caught behind a shared precompiled header",
           leaning.returncode == 1 and "src/lib/names.hpp does not compile on its own" in out and
           "1 shared precompiled header" in out and "a.cpp does not" not in out, out)

    write(os.path.join(src, "lib", "names.hpp"), "#pragma once\n#include <string>\ninline std::string name() { return \"x\"; }\n")
    fixed = run(build, os.path.join(root, "cache"))
    out = fixed.stdout + fixed.stderr
    expect("once the header includes what it uses, it and its readers pass", fixed.returncode == 0 and
           "5 files, 5 parsed" in out, out)

    # What passed behind a shared header passed for good: a new build directory parses none of it.
    shutil.rmtree(os.path.join(build, "standalone-compile"))
    again = run(build, os.path.join(root, "cache"))
    out = again.stdout + again.stderr
    expect("a new build directory parses nothing that passed behind a shared header", again.returncode == 0 and
           "5 files, 0 parsed (0 unchanged since they passed, 5 read only what passed before)" in out, out)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
