# The project's commands. Each installs what is missing first.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DHEATREC_WERROR=ON
PREFIX ?= /usr/local

.PHONY: all deps configure build install package test test-unit test-db test-netcluster test-sanitize test-tsan demo bench bench-build fuzz format-check clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Installs under PREFIX; with DESTDIR, under DESTDIR/PREFIX (for staging).
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian packages heatrec (the server) and heatrec-dev (the libraries), in $(BUILD)/.
package: build
	@cd $(BUILD) && cpack

# All tests; those labelled "db" run against a private MariaDB that they start and stop.
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Only the tests that need no database.
test-unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE db

test-db: build
	@ctest --test-dir $(BUILD) --output-on-failure -L db

# Every cluster scenario with each node a host of its own network namespace (root).
test-netcluster: build
	@HEATREC_NETCLUSTER_FULL=1 ctest --test-dir $(BUILD) --output-on-failure -L netcluster

# The unit tests under AddressSanitizer and UBSan.
test-sanitize: deps
	@cmake -S . -B build-sanitize -DHEATREC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-sanitize -j$(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j$(JOBS) -LE db

# The tests labelled "concurrent" (threads sharing the pool, buffers, calls)
# under ThreadSanitizer; a race fails the test. The pool's tests start the
# private MariaDB as the db tests always do.
TSAN_CC ?= clang
TSAN_CXX ?= clang++
test-tsan: deps
	@cmake -S . -B build-tsan -DHEATREC_TSAN=ON -DCMAKE_C_COMPILER=$(TSAN_CC) -DCMAKE_CXX_COMPILER=$(TSAN_CXX) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build-tsan --output-on-failure -j$(JOBS) -L concurrent

# Every C and C++ file as clang-format lays it out (.clang-format files in the tree).
format-check: deps
	@git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

# Only what the demo runs is built, not the tests.
demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target heatrecsv kvtcall
	@scripts/demo.sh $(BUILD)

bench: bench-build
	@scripts/bench.sh build-bench

# The benchmarks and their peers built in their Release tree, not run.
bench-build: deps
	@cmake -S . -B build-bench -DHEATREC_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-bench -j$(JOBS) --target benchmarks

# libFuzzer targets under AddressSanitizer (clang), each run for FUZZ_SECONDS
# (a few, as CI does: make fuzz FUZZ_SECONDS=5).
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -DHEATREC_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j$(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh build-fuzz

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-bench build-fuzz
