# Top-level entry points. `make test` works on a fresh Debian 12 machine as root.
BUILD_DIR ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60

# Sanitizer builds: unoptimised, with line tables only (what the reports' stack traces need;
# full debug information only slows compiling and linking).
SANITIZER_DEBUG_FLAGS := -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
ifeq ($(SANITIZE),address)
  BUILD_DIR := build-asan
  CMAKE_ARGS += -DVESK_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug $(SANITIZER_DEBUG_FLAGS)
endif
# TSan is built with clang (the fuzz build's compiler), so that its build also compiles every
# target with clang: CI needs no clang build of its own beside it.
ifeq ($(SANITIZE),thread)
  BUILD_DIR := build-tsan
  CMAKE_ARGS += -DVESK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug $(SANITIZER_DEBUG_FLAGS) \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
endif

# clang-tidy (.clang-tidy holds the checks) over every source of the tree in the compile
# database, ending with one verdict (scripts/lint). LINT_SKIP names folders to leave out (none:
# the whole tree is clean, so any finding is a new one).
LINT_SKIP ?=

.PHONY: deps configure build test demo bench lint asan tsan fuzz clang clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

# The end-to-end demo in network namespaces of its own (scripts/demo; root), with what it runs
# built first: the targets of tests/demo/programs, the list scripts/demo checks.
DEMO_TARGETS := $(shell sed -n 's/^\([^\#-][^ ]*\) .*/\1/p' tests/demo/programs)
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	scripts/demo $(BUILD_DIR)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench
	scripts/bench $(BUILD_DIR)

lint: build
	scripts/lint $(BUILD_DIR) $(JOBS) $(LINT_SKIP)

asan:
	$(MAKE) test SANITIZE=address

tsan:
	$(MAKE) test SANITIZE=thread

# Every fuzz target for FUZZ_SECONDS each, in a clang build of its own (scripts/fuzz).
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVESK_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz
	scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(JOBS)

# Every target compiled with clang (-Werror as always), unoptimised and without debug
# information, so that the fuzz build's compiler sees every change (CI runs it; no test runs).
clang: deps
	cmake -S . -B build-clang -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0
	cmake --build build-clang -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-clang
