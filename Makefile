# The commands people type. Everything else is CMake, ctest and the scripts they call.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN ?= build-asan

# Prerequisites in the order written: the host check first, then (make run) the port, then the
# packages, then the tree.
.NOTPARALLEL:
.PHONY: all deps deps-demo host-run host-test port-free plain-tree build run asan-tree test test-quick bench fuzz clean

all: build

deps:
	@scripts/deps.sh
deps-demo:
	@scripts/deps.sh --demo

# Root and a network namespace, said before anything is installed or built.
host-run:
	@scripts/check-host.sh "make run"
host-test:
	@scripts/check-host.sh "make test"
# A device of make run, or another program, already on the port.
port-free:
	@scripts/run-device.sh --check $(BUILD)

# The plain tree is configured when it has no configuration yet or another build type; after
# that the build reconfigures it by itself whenever a CMake file changes.
plain-tree:
	@if [ ! -f $(BUILD)/build.ninja ] || ! grep -qx 'CMAKE_BUILD_TYPE:[A-Z]*=RelWithDebInfo' $(BUILD)/CMakeCache.txt 2>/dev/null; then \
	  echo "configuring $(BUILD)"; cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
# What the demo runs: the program and the fake TaxCore (the card simulator is a Python script).
RUN_TARGETS = corvanthel-kvirn taxcore_fake

build: deps plain-tree
	cmake --build $(BUILD) -j $(JOBS)

# Installs and builds only what the demo runs and starts the device (demo build, data under
# the build tree). A device already on the port is found first, before any package check,
# configure or build. Through sudo, the build folder is given back to the user who called it
# (scripts/give-back.sh), as make test gives back its tree.
run: host-run port-free deps-demo plain-tree
	@rc=0; cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) || rc=$$?; scripts/give-back.sh $(BUILD); exit $$rc
	@scripts/run-device.sh $(BUILD)

# Installs, builds the tests and the fuzzers in one clang tree with the sanitizers, then runs
# every test inside the rig.
ASAN_CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	-DKVIRN_SANITIZE=address,undefined -DKVIRN_FUZZ=ON -DKVIRN_PCH=ON -DKVIRN_BENCH=OFF

# A tree configured with another compiler cannot switch over; it is rebuilt from scratch.
asan-tree:
	@if [ -f $(ASAN)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$$' $(ASAN)/CMakeCache.txt; then \
	  echo "$(ASAN) was configured with another compiler: starting it afresh"; rm -rf $(ASAN); fi
	cmake -S . -B $(ASAN) $(ASAN_CONFIG) >/dev/null

test: host-test deps asan-tree
	@rc=0; cmake --build $(ASAN) -j $(JOBS) || rc=$$?; scripts/give-back.sh $(ASAN); exit $$rc
	@rc=0; timeout --kill-after=60 80m tests/rig/run tests/rig/ci-tests || rc=$$?; scripts/give-back.sh $(ASAN); exit $$rc

# The fuzzers alone, for their bounded time, in the same tree.
fuzz: host-test deps asan-tree
	cmake --build $(ASAN) -j $(JOBS) --target fuzzers
	tests/rig/run ctest --test-dir $(ASAN) -L fuzz --output-on-failure -j $(JOBS)

# The tests of the plain tree without the rig (tests that need a peer skip), after what make
# build does: every package of make test installed and every target of the tree built.
test-quick: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $$(find $(BUILD)/bench -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN)
