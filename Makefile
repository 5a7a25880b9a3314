# The front door: make setup | build | test | bench | fuzz | run
BUILD ?= build
SANITIZE ?= OFF
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc)

.PHONY: setup configure build test run bench fuzz fuzz-seeds clean

# make fuzz: every driver for FUZZ_SECONDS each, FUZZ_PARALLEL at a time (FUZZ_DRIVERS: a subset).
FUZZ_SECONDS ?= 240
FUZZ_PARALLEL ?= 3
FUZZ_DRIVERS ?=

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE=$(SANITIZE)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The node against chainsim on loopback, in a fresh $(BUILD)/run (scripts/run); Ctrl-C stops both.
# RUN_ARGS runs one command of the program in the build directory instead.
RUN_ARGS ?=
run: build
ifeq ($(strip $(RUN_ARGS)),)
	@scripts/run $(BUILD)
else
	cd $(BUILD) && ./tavrin.node $(RUN_ARGS)
endif

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

fuzz: setup
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DTAVRIN_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_DRIVERS)

# Rewrites the saved seed corpus of every driver from the project's encoders.
fuzz-seeds: build
	@for f in $(BUILD)/fuzz/fuzz_*; do n=$${f##*/fuzz_}; rm -rf fuzz/corpus/$$n; \
	  $$f -write_seeds=fuzz/corpus/$$n; done

clean:
	rm -rf $(BUILD) build-bench build-fuzz
