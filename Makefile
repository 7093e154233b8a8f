# The commands people type. Everything else is CMake, ctest and the scripts they call.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN ?= build-asan
FUZZ ?= build-fuzz

.PHONY: all deps build run test test-quick bench fuzz clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Builds and starts the device (demo build, data under the build tree).
run: build
	@scripts/run-device.sh $(BUILD)

# Installs, builds with the sanitizers and the fuzzers, then runs every test inside the rig.
test: deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVIRN_SANITIZE=address,undefined -DKVIRN_BENCH=OFF >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DKVIRN_FUZZ=ON >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	timeout --kill-after=60 80m tests/rig/run tests/rig/ci-tests

# The unit tests of a plain build, without the rig (tests that need a peer skip).
test-quick: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $$(find $(BUILD)/bench -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
