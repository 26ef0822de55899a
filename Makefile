# The two user commands: `make run` and `make test`. Both set up the machine first.
BUILD_DIR ?= build
SANITIZE ?= 0
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD_DIR := build-sanitize
CMAKE_EXTRA += -DZO_SANITIZE=ON
endif

.PHONY: all deps configure build run test bench docs clean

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

clean:
	rm -rf build build-sanitize build-bench
