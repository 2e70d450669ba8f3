# Quellor: `make run` starts the app, `make test` runs every test. Both install what they need.
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
GEN := -G Ninja
# ccache, when present, serves every build; paths are taken relative to the checkout so that
# clones and worktrees of the repository share one cache.
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCH := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 20G

.PHONY: deps build run demo test test-asan test-tsan test-compile test-windows test-fuzz fuzz fuzz-build bench screenshots package format clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DQUELLOR_BUILD_TESTS=OFF $(LAUNCH)
	cmake --build build/release -j$(JOBS)

run: build
	@bash scripts/run-app.sh build/release

demo: build
	@bash scripts/demo.sh build/release

test: deps test-compile test-asan test-tsan test-fuzz test-windows

# Everything (core and UI) under AddressSanitizer and UndefinedBehaviorSanitizer; the online
# service's tests run on SQLite and on a throwaway PostgreSQL cluster.
test-asan:
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_SANITIZE=address,undefined $(LAUNCH)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 QT_QPA_PLATFORM=offscreen \
	    bash ../../scripts/with-test-session.sh bash ../../scripts/with-test-postgres.sh \
	    ctest --output-on-failure -j$(JOBS)

# The tests and benchmarks compile without sanitizers too (compile only: it is the flags that differ).
test-compile:
	bash scripts/compile-tests.sh build/plain $(JOBS)

# The headless core again under ThreadSanitizer: the generation pipeline is multi-threaded.
test-tsan:
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_SANITIZE=thread -DQUELLOR_BUILD_UI=OFF $(LAUNCH)
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	    bash ../../scripts/with-test-session.sh ctest --output-on-failure -j$(JOBS) -L core

# The Windows code paths (DPAPI, registry, UTF-16 paths, process start), cross-compiled with
# MinGW-w64 and run under Wine in a throwaway prefix.
test-windows:
	bash scripts/test-windows.sh build/windows $(JOBS)

# libFuzzer programs for every parser of outside input (clang, ASan+UBSan) in their own build.
FUZZ_SECONDS ?= 300
fuzz-build:
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_CXX_COMPILER=clang++ -DQUELLOR_FUZZ=ON \
	    -DQUELLOR_BUILD_UI=OFF -DQUELLOR_BUILD_TESTS=OFF $(LAUNCH)
	cmake --build build/fuzz -j$(JOBS) --target quellor_fuzzers

# Every fuzz program for FUZZ_SECONDS each.
fuzz: deps fuzz-build
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(JOBS)

# A short run of every fuzz program, so a regression in a parser fails the build.
test-fuzz: fuzz-build
	bash fuzz/run.sh build/fuzz 10 $(JOBS)

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DQUELLOR_BUILD_TESTS=OFF -DQUELLOR_BUILD_BENCH=ON $(LAUNCH)
	cmake --build build/bench -j$(JOBS)
	@bash scripts/with-test-postgres.sh bash -c \
	    'for b in build/bench/bench/quellor_bench_*; do echo "== $$b"; $$b; done'

# A Debian package of the release build (build/release/quellor_<version>_<arch>.deb).
package: build
	cd build/release && cpack -G DEB

screenshots: build
	build/release/tools/screenshots/quellor-screenshots screenshots

format:
	find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
