# The front door: `make run` and `make test` do the whole set-up on a fresh Debian machine.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
JOBS ?= $(shell nproc)
WINDOWS_BUILD ?= build-windows

# Every build made here treats warnings as errors; a plain cmake build does not.
WERROR = -DQUARN_WERROR=ON
CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR)
# `make run` needs the program only: a build directory it configures leaves out the tests,
# examples and benchmarks (and so needs none of their packages). `make test` turns them on
# in the same directory; a later `make run` keeps them on and still builds only the program.
WITHOUT_EXTRAS = -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_EXAMPLES=OFF -DQUARN_BUILD_BENCH=OFF
WITH_EXTRAS = -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_EXAMPLES=ON -DQUARN_BUILD_BENCH=ON

.PHONY: all deps configure build run test bench clean deps-sanitize test-asan test-tsan fuzz windows \
        test-windows test-hostile test-hostile-windows

all: build

deps:
	@scripts/install-deps test

# Everything configured, unless it already is.
configure: deps
	@if ! [ -f $(BUILD)/build.ninja ] || ! grep -qx 'QUARN_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	    ! grep -qx 'QUARN_WERROR:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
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
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(WERROR) -DQUARN_BUILD_TESTS=OFF \
	  -DQUARN_BUILD_EXAMPLES=OFF -DQUARN_BUILD_BENCH=ON
	cmake --build build-release -j $(JOBS)
	bench/run-all build-release

# Sanitizer and fuzzing builds, with clang. One build serves the tests under ASan and
# UBSan and the fuzzers (which need the same two), so the libraries compile once for both;
# ThreadSanitizer needs a build of its own, of the concurrency tests only.
CLANGXX ?= clang++-16
FUZZ_SECONDS ?= 60
SAN_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) $(WERROR) \
            $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The tests that run threads against each other: server, WebSocket, log files.
TSAN_TESTS = http_server_test http_tls_test http_shutdown_test websocket_frame_test websocket_test mirel_websocket_test \
             scrollan_logging_file_test scrollan_logging_background_test
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
          TSAN_OPTIONS=second_deadlock_stack=1

deps-sanitize:
	@scripts/install-deps-sanitize

build-asan/build.ninja: CMakeLists.txt
	cmake -S . -B build-asan $(SAN_CMAKE) -DQUARN_FUZZ=ON

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-sanitize build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900

# The program under ASan and UBSan against hostile clients (resets, garbage, lying lengths,
# unread answers, stalls) for HOSTILE_SECONDS a kind, with a normal client watching.
HOSTILE_SECONDS ?= 3
test-hostile: deps-sanitize build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target quarn
	$(SAN_ENV) tests/hostile/run build-asan $(HOSTILE_SECONDS)

# Every fuzzer for FUZZ_SECONDS each (same build as test-asan).
fuzz: deps-sanitize build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target fuzzers
	$(SAN_ENV) fuzz/run build-asan $(FUZZ_SECONDS)

# The concurrency tests, built with ThreadSanitizer.
test-tsan: deps-sanitize
	cmake -S . -B build-tsan $(SAN_CMAKE) -DQUARN_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

# Windows x86-64: quarn.exe cross-built with MinGW-w64 (scripts/install-windows-deps builds its
# libraries once into a cache), and its tests run under Wine. The build directory is
# configured afresh when the libraries' prefix or the host build it was set up with changes.
windows:
	@deps=$$(scripts/install-windows-deps) && \
	settings="-DQUARN_WINDOWS_DEPS=$$deps -DQUARN_HOST_BUILD=$(abspath $(BUILD))" && \
	if [ ! -f $(WINDOWS_BUILD)/build.ninja ] || [ "$$(cat $(WINDOWS_BUILD)/.quarn-settings 2>/dev/null)" != "$$settings" ]; then \
	  cmake --fresh -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake $$settings && \
	  echo "$$settings" > $(WINDOWS_BUILD)/.quarn-settings; \
	fi
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The end-to-end tests are the Linux build's, pointed at quarn.exe under Wine.
test-windows: configure windows
	cmake --build $(BUILD) -j $(JOBS) --target quarn_e2e_test
	scripts/test-windows $(WINDOWS_BUILD) -j $(JOBS) --timeout 900

# quarn.exe under Wine against the same hostile clients: the Windows socket code's own paths.
# Longer phases: every socket call under Wine passes through its one server process, and a
# flood of connections keeps the listen queue full, so that a normal client waits about 2 s.
HOSTILE_WINDOWS_SECONDS ?= 6
test-hostile-windows: windows
	tests/hostile/run $(WINDOWS_BUILD) $(HOSTILE_WINDOWS_SECONDS)

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan $(WINDOWS_BUILD)
