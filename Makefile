# The two user commands: `make run` and `make test`. Both set up the machine first.
BUILD_DIR ?= build
SANITIZE ?= 0
JOBS ?= $(shell nproc)
# `make fuzz` builds the libFuzzer programs with clang, ASan and UBSan into FUZZ_BUILD_DIR;
# `make fuzz-smoke` runs each for FUZZ_SECONDS, FUZZ_JOBS at a time, and fails on any finding.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2

ifeq ($(SANITIZE),1)
BUILD_DIR := build-sanitize
CMAKE_EXTRA += -DZO_SANITIZE=ON
endif

.PHONY: all deps configure build run test bench docs fuzz fuzz-smoke clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_EXTRA); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-report $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# API documentation of the public headers into $(BUILD_DIR)/docs/html (fails on any doxygen warning).
docs: configure
	cmake --build $(BUILD_DIR) --target docs

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZO_BUILD_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)
	@echo "benchmarks are in build-bench/bin (tst_bench_*); bench/run-all runs them"

fuzz:
	@scripts/install-deps --fuzz
	@if [ ! -f $(FUZZ_BUILD_DIR)/build.ninja ]; then \
		CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
			-DZO_BUILD_FUZZ=ON -DBUILD_TESTING=OFF; \
	fi
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz-programs

fuzz-smoke: fuzz
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run-fuzzers $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build build-sanitize build-bench build-fuzz
