# make build   configure and build into build/
# make test    build, then run every test with CTest
# make run     build, then run examples/demo.lua in the host stand-in
# make clean   remove build/
BUILD ?= build
CTEST_JOBS ?= 2

.PHONY: all setup build test run clean

all: build

setup:
	sh scripts/setup

build: setup
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j2

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

run: build
	$(BUILD)/quarn-host examples/demo.lua

clean:
	rm -rf $(BUILD)

# make bench   build, then run the benchmarks under lua5.1 and luajit
.PHONY: bench
bench: build
	lua5.1 bench/bench.lua $(BUILD)
	luajit bench/bench.lua $(BUILD)
