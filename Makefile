# The two commands a newcomer needs:
#   make demo   builds the toolbox and runs every command on sample photographs
#               (and rewrites the README's pictures in docs/)
#   make test   builds the toolbox (and a sanitizer build) and runs every test
#   make python builds the Python module imfeat into build/python
# and for a release:
#   make package  writes dist/imfeat-<version>.tar.gz, the Octave package
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(or $(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc 2>/dev/null || echo 2))
DEMO_OUT  ?= $(CURDIR)/demo-output
DIST_DIR  ?= $(CURDIR)/dist
OCTAVE_RUN = octave-cli --norc --no-history --quiet --no-window-system
FUZZ_DIR  ?= build-fuzz
# make fuzz: every fuzz target until FUZZ_RUNS executions, or for FUZZ_SECONDS
# seconds when given (e.g. make fuzz FUZZ_SECONDS=60). The commands run on one
# worker thread (FUZZ_THREADS=1; the replay and the thread tests cover more).
FUZZ_RUNS    ?= 1000000
FUZZ_SECONDS ?= 0
FUZZ_THREADS ?= 1

.PHONY: all deps build build-asan python test demo bench bench-cases bench-matching bench-collection package fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTOOLBOX_SANITIZE=ON -DTOOLBOX_OCTAVE=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)

python: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) --target imfeat_python -j $(JOBS)
	@echo "imfeat is in $(BUILD_DIR)/python: PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3"

test: build build-asan
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

demo: build
	@mkdir -p $(DEMO_OUT)
	$(OCTAVE_RUN) \
	  --eval "addpath('$(CURDIR)/$(BUILD_DIR)/octave'); addpath('$(CURDIR)/demo'); run_demo('$(CURDIR)/demo', '$(DEMO_OUT)'); readme_figures('$(DEMO_OUT)', '$(CURDIR)/docs');"

# The reference workloads on one thread and on all cores, as one table.
bench: build
	cmake --build $(BUILD_DIR) --target workload_table -j $(JOBS)
	$(BUILD_DIR)/bench/workload_table

# How well points finds and matches features between views (pairs with known
# homographies made from the sample photographs), per warp family.
bench-matching: build
	cmake --build $(BUILD_DIR) --target matching_bench -j $(JOBS)
	$(BUILD_DIR)/bench/matching_bench

# imfeat run's bytes per image and images per second per command and setting
# (the README's table), and tamrisk's own rate through the Python module.
bench-collection: build
	cmake --build $(BUILD_DIR) --target imfeat_python -j $(JOBS)
	bash bench/collection_bench.sh $(BUILD_DIR)/imfeat

# The finer benchmark cases (Google Benchmark).
bench-cases: build
	cmake --build $(BUILD_DIR) --target toolbox_bench -j $(JOBS)
	$(BUILD_DIR)/bench/toolbox_bench

package: deps
	@mkdir -p $(DIST_DIR)
	$(OCTAVE_RUN) --eval "addpath('$(CURDIR)/package'); make_package('$(CURDIR)', '$(DIST_DIR)');"

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DTOOLBOX_FUZZ=ON -DTOOLBOX_OCTAVE=OFF -DTOOLBOX_PYTHON=OFF
	cmake --build $(FUZZ_DIR) --target fuzz_targets -j $(JOBS)
	IMFEAT_NUM_THREADS=$(FUZZ_THREADS) tests/fuzz/run_fuzz.sh $(FUZZ_DIR) $(FUZZ_RUNS) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(DEMO_OUT) $(DIST_DIR) build-pip imfeat.egg-info
