# The front door: `make run` and `make test` do the whole set-up on a fresh Debian machine.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
JOBS ?= $(shell nproc)

CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
# `make run` needs the program only: a build directory it configures leaves out the tests,
# examples and benchmarks (and so needs none of their packages). `make test` turns them on
# in the same directory; a later `make run` keeps them on and still builds only the program.
WITHOUT_EXTRAS = -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_EXAMPLES=OFF -DQUARN_BUILD_BENCH=OFF
WITH_EXTRAS = -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_EXAMPLES=ON -DQUARN_BUILD_BENCH=ON

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps test

# Everything configured, unless it already is.
configure: deps
	@if ! [ -f $(BUILD)/build.ninja ] || ! grep -qx 'QUARN_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) $(CONFIG) $(WITH_EXTRAS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run:
	@scripts/install-deps build
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CONFIG) $(WITHOUT_EXTRAS)
	@cmake --build $(BUILD) -j $(JOBS) --target quarn
	./$(BUILD)/quarn/quarn $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench:
	@scripts/install-deps bench
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
	  -DQUARN_BUILD_EXAMPLES=OFF -DQUARN_BUILD_BENCH=ON
	cmake --build build-release -j $(JOBS)
	bench/run-all build-release

clean:
	rm -rf $(BUILD) build-release
