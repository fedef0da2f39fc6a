# Entry points. Each target does its own set-up, so every one of them works
# on a fresh machine: `make example` only what building the package needs
# (scripts/setup_build.sh), the others everything the tests need as well
# (scripts/setup.sh).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
TORTURE_SECONDS ?= 60
export CCACHE_DIR ?= $(CURDIR)/.ccache

CMAKE_COMMON := -G Ninja -DPython3_EXECUTABLE=$(CURDIR)/$(PY) -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup setup-build package build example test test-cpp test-python asan tsan fuzz bench torture clean

setup:
	@bash scripts/setup.sh

setup-build:
	@bash scripts/setup_build.sh

# Builds the package with pip (scikit-build-core drives CMake) into a kept
# build directory, so rebuilds are incremental. `package` builds the package
# alone; `build` adds the C++ tests in the same directory, so each reuses the
# other's objects. Both keep debug information (RelWithDebInfo, not
# stripped), where `pip install .` builds what a user installs (Release,
# stripped). pip's -v shows the build's progress ([n/total] per step);
# JOBS bounds its compile jobs (ninja alone would start more than the cores).
# DEBUG_INFO=lines keeps line tables only (-g1: backtraces still name file
# and line, a debugger sees no locals): the same machine code at about half
# the compile time of a unit. CI's run uses it; switching it in a build tree
# rebuilds everything.
DEBUG_INFO ?= full
DEBUG_FLAGS := $(if $(filter lines,$(DEBUG_INFO)),-Ccmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG",)
PIP_BUILD = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation --no-deps -Cbuild-dir=build/release \
  -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false $(DEBUG_FLAGS) \
  -Ccmake.args="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
BUILD_NOTE = echo "make: building the package into build/release ($(1)); the first build compiles the engine and takes many minutes"

package: setup-build
	@$(call BUILD_NOTE,without the C++ tests)
	@$(PIP_BUILD) -Ccmake.define.TAVRIN_BUILD_TESTS=OFF .

build: setup
	@$(call BUILD_NOTE,with the C++ tests)
	@$(PIP_BUILD) -Ccmake.define.TAVRIN_BUILD_TESTS=ON .

# The Cypher quickstart shows its rows as a polars frame: polars is an
# optional extra of the package, installed here for the example alone.
example: package
	@$(PY) -m pip install -q polars==2.2.0
	$(PY) examples/quickstart.py
	$(PY) examples/cypher_quickstart.py

# The cloud store tests run against local emulators, started here and stopped
# (by the process ids started) however the tests end. The Python tests run in
# JOBS worker processes (pytest-xdist), each test in a namespace, bucket and
# temporary folder of its own.
test: build
	@set -o pipefail; \
	trap 'bash scripts/emulators.sh stop' EXIT; trap 'exit 130' INT TERM; \
	emulators=$$(bash scripts/emulators.sh start) || exit 1; eval "$$emulators"; \
	ctest --test-dir build/release -j$(JOBS) --output-on-failure --no-tests=error; \
	cpp=$$?; \
	TAVRIN_CPP_TEST_BIN=$(CURDIR)/build/release/tavrin_tests $(PY) -m pytest -q -n $(JOBS) tests/python; \
	py=$$?; \
	echo "C++ tests exit $$cpp, Python tests exit $$py"; \
	test $$cpp -eq 0 -a $$py -eq 0

asan: setup
	cmake -S . -B build/asan $(CMAKE_COMMON) -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan -j$(JOBS) --output-on-failure --no-tests=error

# The concurrency suites under ThreadSanitizer: the merge and the staged batch's
# sort and apply in pieces on the pool, caches and their registry, the
# range cache and its disk tier, pinned range reads, the worker pool, the
# writer session, the paged edge reader, the cloud HTTP client, the edge
# build (pages compressed on the pool, edge points beside the writer) and the
# node flush build (Arrow on the system allocator: its own one is
# uninstrumented), the column scan's batches decoded on the pool, segment
# searches of a vector query in parallel, the query budget and its cancel
# flag, the shared label member sets, the search compaction's builder
# threads and their channels, the search reads' shared decoded-block caches
# and their scans, the factorized and multiway-join executors, the Parquet
# row groups read ahead on the pool, the hop table and degree counts over
# member scans, the edge probe and the target views, the grouping in parts,
# the TopN's worker bound, the property pages one scan's slices share, the
# label table's slices filed and joined on the pool, the column scan's
# read-ahead and a whole label's counted hop read in key ranges on the pool.
# Any report
# fails the run but the disposal of Arrow objects shared across threads,
# whose reference counts Arrow keeps where the sanitizer cannot see them
# (tests/tsan_arrow_refs.supp).
TSAN_SUITES := EdgeSstWriter.keys_and_values_pushed_apart*:PersistentMapMerge*:StagedBatchKeyOrder*:StagedBatchApply*:WalSegmentBuilder.*:CommitLabelChanges*:SharedCache*:CachePathRegistry*:WeightedLru*:NodeCache*:RangeCache*:PinnedSource*:RangeReadFallback*:WorkerPool.*:WriterSession*:CommitOutcome*:PagedEdgeReader*:HttpClient*:SpooledUpload*:LocalStore*:EdgeBuildObjects*:EdgePropertyColumn*:FlushDriver.*:FlushDifferential.*:OrderedStreams.*:NodePropertyPagesBuilder*:FlushOutputDigest.*:ParquetSplice.*:SearchWorkspacePool*:SearchLsmBarrier*:QueryContext*:EdgeReads*:EdgeReadsDifferential*:AdjacencyCache*:BatchLookup*:LookupNode*:CompactionPass*:ColumnScan*:ColumnCache*:BatchPath*:VectorQuery*:Interruption*:QueryMemory*:LabelMembers*:BoundedChannel*:BlockingTask*:DeltaRunBuilderTask*:SearchBasePrefix*:SearchBlockCache*:VectorScan*:TextV4Search*:FactorizedExecutor*:MultiwayJoin*:ExactText*:RowGroupPrefetch*:NodeSstStream*:HopTable*:DegreeCount*:EdgeProbe*:ExpandTargetKeys*:ExpandTargetView*:PartitionedGrouping*:TopNPrune*:NodePropertyPageShare*:ScanColumns*:ScanLabel.column_scan_read_ahead*:MemoryDecodeCache*:LabelAggregate*:EdgeTypeScan*
# The Parquet loader's suites: Arrow's own I/O threads read ahead there, and
# the races inside Arrow that ThreadSanitizer reports are suppressed.
TSAN_ARROW_IO_SUITES := ParquetLoaderSession.*:ParquetLoaderErrors.*:ParquetLoaderCadence.*
tsan: setup
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DTAVRIN_TSAN=ON -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/tsan -j$(JOBS) --target tavrin_tests
	ARROW_DEFAULT_MEMORY_POOL=system \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan_arrow_refs.supp" \
	  build/tsan/tavrin_tests --gtest_filter='$(TSAN_SUITES)'
	ARROW_DEFAULT_MEMORY_POOL=system \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan_arrow_io.supp" \
	  build/tsan/tavrin_tests --gtest_filter='$(TSAN_ARROW_IO_SUITES)'

fuzz: setup
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-16 -DTAVRIN_FUZZ=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/fuzz -j$(JOBS)
	@failed=; for bin in build/fuzz/*_fuzz; do \
	  name=$$(basename $$bin); mkdir -p build/fuzz/corpus/$$name build/fuzz/crashes/$$name; \
	  seeds=tests/fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	  echo "== $$name for $(FUZZ_SECONDS)s"; \
	  if $$bin -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      -artifact_prefix=build/fuzz/crashes/$$name/ build/fuzz/corpus/$$name $$seeds \
	      > build/fuzz/$$name.log 2>&1; then \
	    tail -n 12 build/fuzz/$$name.log; \
	  else \
	    tail -n 60 build/fuzz/$$name.log; failed="$$failed $$name"; \
	    echo "!! $$name failed: build/fuzz/$$name.log, inputs in build/fuzz/crashes/$$name"; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets that failed:$$failed"; exit 1; fi

# Two writer children on one file:// namespace (the second fences the
# first), with injected store faults, are killed (SIGKILL) at random
# moments; after each round the namespace must hold every acknowledged
# commit, no batch reported as failed, and no torn batch. Runs
# TORTURE_SECONDS (make torture TORTURE_SECONDS=600).
torture: setup
	cmake -S . -B build/torture $(CMAKE_COMMON) -DTAVRIN_TORTURE=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/torture -j$(JOBS)
	@set -e; for bin in build/torture/*_torture; do \
	  echo "== $$bin for $(TORTURE_SECONDS)s"; $$bin run $(TORTURE_SECONDS); \
	done

# Every benchmark binary and script runs, at a short scale by default (the
# sizes below; `make bench BENCH_SCALE=full` keeps each benchmark's own). The
# run fails at the end, naming them, when any of them exited non-zero.
# BENCH_RUN prefixes each run (a lock, a timer); each run's seconds are shown.
# bench/bench_support.py is the scripts' shared module, not a benchmark.
BENCH_SCALE ?= short
BENCH_ARGS ?= --benchmark_min_time=0.05
BENCH_RUN ?=
BENCH_SHORT_ENV := COMPACTION_BENCH_ROWS=100000 EDGE_MERGE_BENCH_EDGES=200000 \
  EDGE_BENCH_EDGES=1000000 TAVRIN_FLUSH_BENCH_NODES=200000 TAVRIN_BENCH_COMMIT_ROWS=200000 \
  TAVRIN_BENCH_SORT_ROWS=1000000 PROPERTY_BENCH_NODES=200000 TAVRIN_SIDECAR_BENCH_NODES=200000 \
  TAVRIN_BENCH_NODES=100000 TAVRIN_BENCH_EDGES=500000 TAVRIN_BENCH_LOOKUPS=20000 \
  TAVRIN_BENCH_ALGO_SCALE=16 TAVRIN_BENCH_BETWEENNESS_NODES=2000 \
  SEARCH_FLUSH_BENCH_MUTATIONS=5000 SEARCH_FLUSH_BENCH_FEED_NODES=2000 \
  SEARCH_FLUSH_BENCH_IDLE_FLUSHES=100 SEARCH_FLUSH_BENCH_REWRITE_NODES=20000 \
  VECTOR_V6_SCAN_ROWS=5000 TAVRIN_BENCH_BASE_NODES=20000 DELTA_RUN_BENCH_VERSIONS=5000
BENCH_ENV := $(if $(filter short,$(BENCH_SCALE)),env $(BENCH_SHORT_ENV),)
bench: setup
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/bench -j$(JOBS)
	@$(MAKE) --no-print-directory build
	@$(PY) -m pip install -q -r requirements-bench.txt  # the peers, never a test dependency
	@failed=; \
	run() { local name=$$1 start=$$SECONDS; shift; echo "== $$name"; \
	  if ! $(BENCH_RUN) $(BENCH_ENV) "$$@"; then failed="$$failed $$name"; echo "!! $$name failed"; fi; \
	  echo "-- $$name: $$((SECONDS - start))s"; }; \
	for bin in build/bench/*_bench; do [ -x $$bin ] && run $$bin $$bin $(BENCH_ARGS); done; \
	for s in bench/*.py; do [ -f $$s ] && [ $$s != bench/bench_support.py ] && run $$s $(PY) $$s; done; \
	if [ -n "$$failed" ]; then echo "benchmarks that failed:$$failed"; exit 1; fi

clean:
	rm -rf build
