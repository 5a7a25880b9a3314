# The front door: make setup | build | test | bench | run
BUILD ?= build
SANITIZE ?= OFF
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc)

.PHONY: setup configure build test run bench clean

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE=$(SANITIZE)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The program from the build tree, in the build directory (its data directory is created there).
# Until the node's services stand, it shows the program's help; RUN_ARGS chooses another command.
RUN_ARGS ?= help
run: build
	cd $(BUILD) && ./tavrin.node $(RUN_ARGS)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

clean:
	rm -rf $(BUILD) build-bench
