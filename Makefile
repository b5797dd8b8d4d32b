# The commands that matter: `make run` builds and starts the gateway, `make install` puts
# `vellomar`, `vellomar-hook` and `vellomar-cli-worker` in $(PREFIX)/bin (default ~/.local/bin),
# `make test` builds and runs every test. Each installs the missing Debian packages it needs first
# (the browser and benchmark tools only for `make test` and `make bench`); `make run` and
# `make install` also install Claude Code, the `claude` program the agents run, into
# ~/.local/share/vellomar/claude where the machine has none of its own (scripts/install-deps).

JOBS ?= $(shell nproc)
# Tests wait on child processes, sockets and timers as much as they compute, so CTest runs at
# least eight at a time even on two cores (there 64 s for all of them, against 84 s at four).
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)
PREFIX ?= $(HOME)/.local
# The test build carries no debug information: line tables were a sixth of its compile time, and
# without them the clean build and tests on two cores fit in 15 minutes. A sanitizer report still
# names every function (from the symbol table); for file and line in reports and a debugger,
# configure a fresh test build with `make test TEST_DEBUG_INFO=-g1`.
TEST_DEBUG_INFO ?= -g0
# The npm programs the tests drive (the real claude, axe-core), installed by scripts/install-deps.
export VELLOMAR_TEST_PROGRAMS ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/vellomar/test-programs
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
# clang 19 builds everything, so the tests run on code from the compiler that builds what ships. At
# -O0 under the sanitizers it needs about half the CPU time g++ 12 does for our code. Only clang 19
# builds this tree: g++ 12 fails on some of its coroutine code and miscompiles other parts (see
# README.md), so VELLOMAR_CXX and VELLOMAR_CC only name another clang 19 installation. A build
# directory keeps the compiler it was configured with; `make clean` before changing it.
VELLOMAR_CC ?= clang-19
VELLOMAR_CXX ?= clang++-19
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=$(VELLOMAR_CC) -DCMAKE_CXX_COMPILER=$(VELLOMAR_CXX)

.PHONY: deps deps-test deps-bench build run install test check-headers check-standalone bench clean

deps:
	@scripts/install-deps run

deps-test:
	@scripts/install-deps test

deps-bench:
	@scripts/install-deps bench

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVELLOMAR_TESTS=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vellomar vellomar-hook vellomar-cli-worker

run: build
	$(RELEASE_DIR)/src/cli/vellomar run --yes

install: build
	@cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)" >/dev/null
	@echo "Installed vellomar, vellomar-hook and vellomar-cli-worker in $(PREFIX)/bin."
	@claude=$$(scripts/install-deps which-claude) && \
	  echo "Agents run the claude program at $$claude (a claude earlier on PATH takes its place)." || \
	  echo "No claude program found: agent turns fail until there is one (see README.md)."
	@case ":$$PATH:" in *":$(PREFIX)/bin:"*) ;; *) echo "$(PREFIX)/bin is not on PATH: add it, or run $(PREFIX)/bin/vellomar.";; esac

$(TEST_DIR)/build.ninja: | deps-test
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVELLOMAR_SANITIZE=ON \
	  -DVELLOMAR_STATIC_DEPS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O0 $(TEST_DEBUG_INFO)" \
	  -DVELLOMAR_TEST_PROGRAMS="$(VELLOMAR_TEST_PROGRAMS)"

# Then the cases that skipped and why (a passing test's output is shown to no one): what this
# machine cannot give, such as a rootful container engine for a normal user.
test: deps-test $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && status=0 && { ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 || status=$$?; } && \
	  $(CURDIR)/scripts/test-skips Testing/Temporary/LastTest.log; exit $$status

# Every header under src/ compiled on its own: run it after changing a header's includes.
check-headers: deps-test $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS) --target header_check

# Every src/*.cpp and the headers it reads compiled on its own (also a test of `make test`): run it
# after changing includes.
check-standalone: deps-test $(TEST_DIR)/build.ninja
	scripts/standalone-compile -j $(JOBS) $(TEST_DIR)

$(BENCH_DIR)/build.ninja: | deps-bench
	cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVELLOMAR_TESTS=OFF -DVELLOMAR_BENCH=ON

# `make bench BENCH="gateway_start net"` runs only the named programs (each figure's own command).
bench: deps-bench $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_DIR) $(BENCH)

clean:
	rm -rf build
