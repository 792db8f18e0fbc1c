# make build   configure and build into build/
# make test    build, then run every test with CTest
# make check T=strings_test   build, then run one test file under lua5.1,
#              luajit and the host (T=strings works too)
# make run     build, then run examples/demo.lua in the host stand-in
# make clean   remove build/
# make install [PREFIX=/usr/local] [DESTDIR=]   build, then install
# make uninstall [PREFIX=/usr/local] [DESTDIR=]   remove what the install
#              under PREFIX wrote (from the manifest it keeps: no build needed)
BUILD ?= build
CTEST_JOBS ?= 2
PREFIX ?= /usr/local
DESTDIR ?=
# Extra options for every CMake configure step (.ci/run sets -DQUARN_WERROR=ON).
QUARN_CMAKE_ARGS ?=

.PHONY: all setup build test run clean

all: build

setup:
	sh scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(QUARN_CMAKE_ARGS)
	cmake --build $(BUILD) -j2

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

run: build
	$(BUILD)/quarn-host examples/demo.lua

T ?=
.PHONY: check
check: build
	@test -n "$(T)" || { echo "make check T=<name>: the test file tests/<name>_test.lua" >&2; exit 2; }
	ctest --test-dir $(BUILD) -R '^(lua5\.1|luajit|host):$(patsubst %_test,%,$(T))$$' --output-on-failure --no-tests=error

clean:
	rm -rf $(BUILD)

.PHONY: install uninstall
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake $(QUARN_CMAKE_ARGS) -DQUARN_PREFIX="$(PREFIX)" -P cmake/uninstall.cmake

# make rock-check   luarocks make into a temporary tree, then require quarn
#                   from it under lua5.1 and luajit (CI runs this)
# make dist         quarn-VERSION.tar.gz of HEAD, the rockspec's source
VERSION = $(shell sed -n 's/^project.quarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
.PHONY: rock-check dist
rock-check: setup
	sh tests/rock_check.sh

dist:
	git archive --format=tar.gz --prefix=quarn-$(VERSION)/ -o quarn-$(VERSION).tar.gz HEAD

# make bench [LUA=luajit] [QUICK=1] [ONLY=name,...]   the side-by-side
# benchmarks of bench/run.lua under lua5.1 and luajit (or LUA alone): tables
# in bench/results-<lua>.md, charts in bench/results-<lua>.svg, the tables of
# doc/performance.md refreshed.  QUICK=1: a tenth of the data, about a minute
# per interpreter; ONLY: workloads whose names contain one of the Lua
# patterns.  Quick and ONLY runs write their results under $(BUILD)/bench.
LUA ?=
QUICK ?=
ONLY ?=
.PHONY: bench
bench: build
	sh scripts/setup bench
	for lua in $(or $(LUA),lua5.1 luajit); do \
	  $$lua bench/run.lua build=$(BUILD) lua=$$lua quick=$(QUICK) only='$(ONLY)' || exit 1; \
	done

# ============================================================================
# Hardening: sanitizers, fuzzing, valgrind (see the hardening section of
# CMakeLists.txt).
#   make test-asan        host-path Lua tests and the unit tests (the vector
#                         scans), module, host and unit tests built with
#                         ASan + UBSan (assertions on) in $(ASAN_BUILD)/
#   make fuzz SECONDS=60  build the libFuzzer target in $(FUZZ_BUILD)/ (clang)
#                         and fuzz for SECONDS seconds from tests/fuzz/corpus/
#   make fuzz-smoke       run the fuzzer once over the seed corpus (fuzz:smoke)
#   make test-valgrind    host-path Lua tests under valgrind, normal build
#                         (VALGRIND_SKIP="memory" by default, see
#                         tests/run_valgrind.sh)
#   make check-uninit     the library through cppcheck (it reports bytes read
#                         before they are written, among its warnings), then
#                         the unit tests under valgrind, normal build
# ============================================================================
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
ASAN_JOBS ?= 4
SECONDS ?= 60
# Extra libFuzzer flags, e.g. FUZZ_FLAGS="-fork=8 -ignore_crashes=1".
FUZZ_FLAGS ?=
FUZZ_TIMEOUT ?= 30
VALGRIND_JOBS ?= 4
VALGRIND_SKIP ?= memory

# ASan's runtime is in the process from the start: the host executable is
# instrumented and links it, and the instrumented quarn.so it dlopens uses that
# runtime.  Leak checking stays on (detect_leaks=1) and needs no suppression:
# the Lua 5.1 library linked into the host is not instrumented but allocates
# through malloc, which ASan intercepts, and everything it holds is reachable
# from the Lua state until lua_close frees it (a test that ends with os.exit
# leaves its state reachable, which LeakSanitizer does not report).
# detect_stack_use_after_return stays off (its default): it moves locals to a
# heap-allocated fake stack, whose addresses the library's native-stack guard
# would read as an exhausted stack.
ASAN_TEST_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0
UBSAN_TEST_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: test-asan fuzz fuzz-build fuzz-smoke test-valgrind check-uninit

test-asan: setup
	sh scripts/setup hardening
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=ON $(QUARN_CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j4
	ASAN_OPTIONS=$(ASAN_TEST_OPTIONS) UBSAN_OPTIONS=$(UBSAN_TEST_OPTIONS) \
	  ctest --test-dir $(ASAN_BUILD) -R '^(host|unit)' --output-on-failure -j $(ASAN_JOBS)

fuzz-build: setup
	sh scripts/setup hardening
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON $(QUARN_CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j4 --target quarn_fuzz_calls

fuzz-smoke: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) -R '^fuzz:' --output-on-failure

# New inputs go to $(FUZZ_BUILD)/corpus (kept between runs); the seeds in
# tests/fuzz/corpus are only read.  Crashes land in $(FUZZ_BUILD)/artifacts.
fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	UBSAN_OPTIONS=$(UBSAN_TEST_OPTIONS) $(FUZZ_BUILD)/quarn_fuzz_calls \
	  -max_total_time=$(SECONDS) -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=4096 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_FLAGS) \
	  $(FUZZ_BUILD)/corpus tests/fuzz/corpus

test-valgrind: build
	sh scripts/setup hardening
	VALGRIND_SKIP="$(VALGRIND_SKIP)" sh tests/run_valgrind.sh $(BUILD) $(VALGRIND_JOBS)

# LUA_USER_H is left undefined: lua.h includes it only when it is defined.
CPPCHECK_FLAGS = --std=c++17 --language=c++ -Iquarn -I/usr/include/lua5.1 -ULUA_USER_H \
  --enable=warning,portability --error-exitcode=1 --inline-suppr -q
check-uninit: build
	sh scripts/setup hardening
	cppcheck $(CPPCHECK_FLAGS) quarn/*.cpp
	valgrind -q --error-exitcode=99 $(BUILD)/quarn_unit --gtest_brief=1
# ======================== end of the hardening section ======================

# make fuzz-diff N=100000 SEED=7   compare N random patterns and subjects
# with the reference matcher (default: 100000 pairs, a clock seed); prints
# the seed and the shrunk case of the first mismatch
N ?=
SEED ?=
.PHONY: fuzz-diff
fuzz-diff: build
	QUARN_BUILD=$(abspath $(BUILD)) LUA_PATH="$(CURDIR)/tests/?.lua;/usr/share/lua/5.1/?.lua;;" \
	  lua5.1 tests/fuzz_diff.lua N=$(N) SEED=$(SEED)

# make test-portable   every test against the machine's portable paths (one
# switch for dispatch, byte-by-byte scans), built in $(PORTABLE_BUILD)/
PORTABLE_BUILD ?= build-portable
.PHONY: test-portable
test-portable: setup
	cmake -S . -B $(PORTABLE_BUILD) -DQUARN_PORTABLE=ON $(QUARN_CMAKE_ARGS)
	cmake --build $(PORTABLE_BUILD) -j4
	ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -j $(CTEST_JOBS)

# make test-plain   the tests that compare fast paths with the cells (the
# differential test, the fast path tests, the example snapshots) against the
# plain machine, whose annex runs every instruction as its own cell, built in
# $(PLAIN_BUILD)/
PLAIN_BUILD ?= build-plain
PLAIN_TESTS ?= ':(diff|fastpath|examples)$$'
.PHONY: test-plain
test-plain: setup
	cmake -S . -B $(PLAIN_BUILD) -DQUARN_PLAIN=ON $(QUARN_CMAKE_ARGS)
	cmake --build $(PLAIN_BUILD) -j4 --target quarn quarn-host
	ctest --test-dir $(PLAIN_BUILD) -R $(PLAIN_TESTS) --output-on-failure -j $(CTEST_JOBS)

# make format         clang-format the C++ sources in place (.clang-format)
# make format-check   list the C++ sources clang-format would change; fails
#                     when there are any
FORMAT_SOURCES = $(wildcard quarn/*.cpp quarn/*.h host/*.cpp host/*.h tests/unit/*.cpp \
  tests/fuzz/*.cpp tools/quarn-host/*.cpp)
.PHONY: format format-check
format:
	sh scripts/setup format
	clang-format -i $(FORMAT_SOURCES)

format-check:
	sh scripts/setup format
	clang-format --dry-run --Werror $(FORMAT_SOURCES)

# make bench-instructions [LUA=luajit]   instructions per subject byte inside
# match for each loop of bench/instructions.lua, counted by valgrind's
# callgrind (stable under machine load, unlike wall time)
.PHONY: bench-instructions
bench-instructions: build
	sh scripts/setup bench
	$(or $(LUA),lua5.1) bench/instructions.lua $(BUILD)

# ============================================================================
# Platforms: each built from this tree and this CMake project by a toolchain
# file of cmake/toolchains/, in a build directory of its own, and tested
# there with the whole suite (Lua tests under its lua5.1, luajit and host
# stand-ins, the unit tests, the build checks).
#   make test-clang       Linux x86-64 with clang, in $(CLANG_BUILD)/
#   make test-linux32     Linux x86 (32-bit, -m32), run natively with
#                         Debian's i386 Lua 5.1 and LuaJIT, in $(LINUX32_BUILD)/
#   make test-platforms   every platform in turn: make test (Linux x86-64,
#                         GCC), then the targets above
# ============================================================================
CLANG_BUILD ?= build-clang
LINUX32_BUILD ?= build-linux32
PLATFORM_BUILD_JOBS ?= 4
TOOLCHAINS = $(CURDIR)/cmake/toolchains

.PHONY: test-clang test-linux32 test-platforms

test-clang: setup
	sh scripts/setup clang
	cmake -S . -B $(CLANG_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAINS)/linux-x86_64-clang.cmake $(QUARN_CMAKE_ARGS)
	cmake --build $(CLANG_BUILD) -j$(PLATFORM_BUILD_JOBS)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(CTEST_JOBS)

test-linux32: setup
	sh scripts/setup linux32
	cmake -S . -B $(LINUX32_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAINS)/linux-x86.cmake $(QUARN_CMAKE_ARGS)
	cmake --build $(LINUX32_BUILD) -j$(PLATFORM_BUILD_JOBS)
	ctest --test-dir $(LINUX32_BUILD) --output-on-failure -j $(CTEST_JOBS)

# One after the other (prerequisites in order without -j); the Windows
# targets are in the next section.
test-platforms: test test-clang test-linux32 test-win64 test-win32
# ======================== end of the platforms section ======================

# ============================================================================
# Windows: cross builds with MinGW-w64, tested under Wine (cmake/windows.cmake).
#   make test-win64     build quarn.dll for Windows x86-64 in $(WIN64_BUILD)/
#                       and run the tests under Wine: the Lua tests through
#                       lua.exe, the host stand-in, a stock lua.exe and
#                       luajit.exe (each with its lua51.dll), the DLL's tables
#   make test-win32     the same for Windows x86 (32-bit) in $(WIN32_BUILD)/
#   make dist-binaries  one archive per platform, with SHA-256 sums, in
#                       $(DIST)/: Linux x86-64 from $(BUILD)/, Linux x86 from
#                       $(LINUX32_BUILD)/ when it was built, Windows from
#                       the two above (built here)
# The first run of each builds Lua 5.1 and LuaJIT from Debian's sources and
# makes a Wine prefix (about a minute); later runs reuse them.
# ============================================================================
WIN64_BUILD ?= build-win64
WIN32_BUILD ?= build-win32
WIN_JOBS ?= 2
DIST ?= dist

.PHONY: test-win64 test-win32 dist-binaries

test-win64: setup
	sh scripts/setup windows
	cmake -S . -B $(WIN64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-x86_64.cmake $(QUARN_CMAKE_ARGS)
	cmake --build $(WIN64_BUILD) -j2
	ctest --test-dir $(WIN64_BUILD) --output-on-failure -j $(WIN_JOBS)

test-win32: setup
	sh scripts/setup windows
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake $(QUARN_CMAKE_ARGS)
	cmake --build $(WIN32_BUILD) -j2
	ctest --test-dir $(WIN32_BUILD) --output-on-failure -j $(WIN_JOBS)

dist-binaries: build
	sh scripts/setup windows
	cmake -S . -B $(WIN64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-x86_64.cmake $(QUARN_CMAKE_ARGS)
	cmake --build $(WIN64_BUILD) -j2
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake $(QUARN_CMAKE_ARGS)
	cmake --build $(WIN32_BUILD) -j2
	sh scripts/dist-binaries $(DIST) $(VERSION) linux-x86_64=$(BUILD) linux-x86=$(LINUX32_BUILD) \
	  windows-x86_64=$(WIN64_BUILD) windows-x86=$(WIN32_BUILD)
