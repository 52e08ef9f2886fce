# Entry points for people and CI. `make test` builds and runs every test twice:
# a normal build and one with address and undefined-behaviour sanitizers (there
# the long proof tables get a short pass; tests/appliance/CMakeLists.txt says
# which, and the README why). Each
# run ends with how many tests were skipped and why (scripts/test-summary);
# the fuzz targets are built in both and run once over their seed inputs.
JOBS ?= $(shell nproc)
# Appliance tests spend most of their time waiting (the update's relock pause,
# booting a virtual machine): a whole update takes 11 s but 1.6 s of CPU. So
# three times as many tests as cores run at a time; the whole plain run also
# passed with eight at a time beside four compilers.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 3 )))
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build test test-plain test-asan test-asan-full asan-build bench demo fuzz clean package sweep powercut ioerror

deps:
	scripts/install-deps

# The boot proof's two kernels (one for the old image set, a newer one for the
# new set) are downloaded, never installed. A fetch that fails says so at once
# and leaves its reason in BUILD/bootproof-fetch.failed: the boot tests then
# skip, each saying why, and the test run's summary ends with the failed
# fetch. The sanitizer build takes the plain build's kernels when it has them.
BOOT_KERNEL = rm -f $(1)/bootproof-fetch.failed; \
	scripts/fetch-boot-kernel $(1)/bootproof 2>$(1)/bootproof-fetch.err; st=$$?; \
	if [ $$st -ne 0 ]; then \
	  { cat $(1)/bootproof-fetch.err; echo "fetch-boot-kernel: exit status $$st"; } > $(1)/bootproof-fetch.failed; \
	  echo "boot proof: FAILED to fetch the kernels, its tests will skip: $$(head -n 1 $(1)/bootproof-fetch.failed)" >&2; \
	fi; rm -f $(1)/bootproof-fetch.err

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)
	$(call BOOT_KERNEL,$(BUILD))

PLAIN_CTEST = ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_CTEST = $(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) -j $(TEST_JOBS) --output-on-failure

test-plain: build
	$(PLAIN_CTEST); rc=$$?; scripts/test-summary $(BUILD) || rc=1; exit $$rc

# The sanitizer build without the package check (`test` runs it beside the
# plain tests, after `build` has installed the packages).
asan-build:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON -DUPDATER_BENCH=OFF $(ASAN_CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	if [ -d $(BUILD)/bootproof ] && [ ! -e $(ASAN_BUILD)/bootproof ]; then cp -r $(BUILD)/bootproof $(ASAN_BUILD)/; fi
	$(call BOOT_KERNEL,$(ASAN_BUILD))

test-asan: deps
	$(MAKE) --no-print-directory asan-build
	$(ASAN_CTEST); rc=$$?; scripts/test-summary $(ASAN_BUILD) || rc=1; exit $$rc

# The sanitizer build without the short pass: every row of the long tables
# and the kill sweep's spread under the sanitizers (about 15 minutes here).
ASAN_FULL_BUILD ?= build-asan-full
test-asan-full: deps
	$(MAKE) --no-print-directory asan-build ASAN_BUILD=$(ASAN_FULL_BUILD) ASAN_CMAKE_ARGS=-DUPDATER_SHORT_PASS=OFF
	$(subst $(ASAN_BUILD),$(ASAN_FULL_BUILD),$(ASAN_CTEST)); rc=$$?; scripts/test-summary $(ASAN_FULL_BUILD) || rc=1; exit $$rc

# Both builds' tests. The whole run is short of CPU (two cores; process
# start-up in the appliance costs much system time), so nothing waits for
# anything it does not need: the sanitizer build compiles while the plain
# tests run and its tests start as soon as it is built, beside the plain
# ones. Their output goes to $(ASAN_BUILD).log and $(ASAN_BUILD)-tests.log
# and is shown after the plain tests'; both runs' skips again, together, as
# the last lines.
SIDE_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
test: build
	@echo "== sanitizer build and tests: beside the plain tests, logs in $(ASAN_BUILD).log and $(ASAN_BUILD)-tests.log"
	@rm -f $(ASAN_BUILD).status $(ASAN_BUILD)-tests.status $(ASAN_BUILD)-tests.log; \
	( $(MAKE) --no-print-directory asan-build > $(ASAN_BUILD).log 2>&1; st=$$?; \
	  echo $$st > $(ASAN_BUILD).status; \
	  if [ $$st -eq 0 ]; then \
	    $(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) -j $(SIDE_JOBS) --output-on-failure \
	      > $(ASAN_BUILD)-tests.log 2>&1; echo $$? > $(ASAN_BUILD)-tests.status; \
	  fi ) & side=$$!; \
	$(PLAIN_CTEST); plain=$$?; \
	echo "== plain tests done; waiting for the sanitizer build's tests"; \
	wait $$side; \
	if [ "$$(cat $(ASAN_BUILD).status)" != 0 ]; then \
	  cat $(ASAN_BUILD).log; echo "== sanitizer build FAILED (log above)"; exit 1; fi; \
	grep -h "boot proof: FAILED" $(ASAN_BUILD).log >&2; \
	echo "== sanitizer build's tests (they ran beside the plain tests):"; \
	cat $(ASAN_BUILD)-tests.log; asan=$$(cat $(ASAN_BUILD)-tests.status 2>/dev/null || echo 1); \
	scripts/test-summary $(BUILD) $(ASAN_BUILD) || plain=1; \
	[ $$plain -eq 0 ] && [ $$asan -eq 0 ]

# The kill sweep in full: the kill points come from an uninterrupted run of
# the update (every program call, every progress record); `make test` kills
# at a spread of them, this at every one, and also boots the boot partition
# in a virtual machine after each kill and after the run that follows, and
# prints the table (point | where | state after the kill | next run). It
# fails when a test fails, when it judged no kill point, or when a point was
# not booted (no kernels: run scripts/fetch-boot-kernel $(BUILD)/bootproof).
# Log: $(BUILD)/kill-sweep.log
sweep: build
	UPDATER_KILL_BOOT=1 ctest --test-dir $(BUILD) -R appliance_update_kill_test -j $(TEST_JOBS) -V \
	  > $(BUILD)/kill-sweep.log 2>&1; rc=$$?; \
	  grep -h "KILL REFERENCE |" $(BUILD)/kill-sweep.log | sed 's/^[0-9]*: //' | sort -u; \
	  grep -h "KILL |" $(BUILD)/kill-sweep.log | sed 's/^[0-9]*: //' | sort; \
	  grep -h -E "tests passed|FAILED" $(BUILD)/kill-sweep.log; \
	  judged=$$(grep -c "KILL |" $(BUILD)/kill-sweep.log); \
	  unbooted=$$(grep "KILL |" $(BUILD)/kill-sweep.log | grep -c "| boot - "); \
	  if [ "$$judged" -eq 0 ]; then echo "sweep: no kill point was judged"; rc=1; fi; \
	  if [ "$$unbooted" -ne 0 ]; then echo "sweep: $$unbooted of $$judged kill points were not booted"; rc=1; fi; \
	  exit $$rc

# The power-cut proof in full: `make test` runs a fast variant (every flush
# and boot-partition write of one update, the next update after a spread of
# them); this one runs the next update after every cut state, with real
# kernels, boots a spread of them and prints the table (cut point | last
# record that reached the disk | boot partition as read | backup folder |
# next run | boot). Logs: $(BUILD)/powercut-*.log
powercut: build
	scripts/powercut $(BUILD)

# The I/O-error table in full: `make test` fails three of each partition's
# writes (first, middle, last) once and from then on; this one sixteen of
# each, and prints the table (point | kind | exit status | set on disk |
# backup | next run) and the exit statuses seen. Logs: $(BUILD)/ioerror-*.log
ioerror: build
	scripts/ioerror $(BUILD)

# The Debian package of the tool (tool, manual page, copyright, changelog):
# $(BUILD)/updater_<version>_amd64.deb. Install with dpkg -i.
package: build
	cd $(BUILD) && cpack -G DEB

# One table of ratios, each measured side by side with its floor or baseline
# in this one run (tests/bench/table/bench_table_main.cpp): a whole update with
# a 512 MiB root archive on the simulated appliance against decompressing,
# checksumming and copying the same files; VEXACksumCheckDir against the
# checksum program alone; the library hot paths of core_bench against their
# standard-library baselines; the tool's peak memory and its growth from a
# 64 MiB archive. Needs root, like the appliance tests; takes a few minutes.
# Smaller runs: make bench BENCH_ARGS="--update-mib 64 --small-mib 16 --cksum-mib 64"
BENCH_ARGS ?=
bench: build
	$(BUILD)/tests/bench/bench_table $(BENCH_ARGS)

demo: build
	scripts/demo $(BUILD)

# Fuzzing: builds tests/fuzz/*_fuzz.cpp with clang, libFuzzer and the
# sanitizers, then runs each target for FUZZ_SECONDS on its committed seeds
# (tests/fuzz/corpus/<target>/). New inputs go to a work corpus in the build
# tree; crashing inputs to $(FUZZ_BUILD)/fuzz-artifacts/. (`make test` runs
# each target once over those seeds, so a target that no longer builds or
# holds fails there.)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard tests/fuzz/*_fuzz.cpp))))
FUZZ_MAX_LEN_kv_file_fuzz := 4096
FUZZ_MAX_LEN_list_hash_fuzz := 2048
FUZZ_MAX_LEN_options_fuzz := 512
FUZZ_MAX_LEN_text_fuzz := 512
FUZZ_MAX_LEN_volume_path_fuzz := 256
FUZZ_MAX_LEN_cksum_check_fuzz := 2048
FUZZ_MAX_LEN_sfdisk_line_fuzz := 512
FUZZ_MAX_LEN_volume_table_fuzz := 512
FUZZ_MAX_LEN_serial_value_fuzz := 64
FUZZ_MAX_LEN_servicecfg_layers_fuzz := 2048

# One target's run: its committed seeds are read, new inputs written to the
# work corpus.
define FUZZ_RUN
	mkdir -p $(FUZZ_BUILD)/fuzz-corpus/$(1) $(FUZZ_BUILD)/fuzz-artifacts
	@echo "== $(1) ($(FUZZ_SECONDS) s)"
	$(FUZZ_BUILD)/tests/fuzz/$(1) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -max_len=$(or $(FUZZ_MAX_LEN_$(1)),1024) -artifact_prefix=$(FUZZ_BUILD)/fuzz-artifacts/$(1)- \
	  $(FUZZ_BUILD)/fuzz-corpus/$(1) tests/fuzz/corpus/$(1)

endef

fuzz:
	scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	$(foreach t,$(FUZZ_TARGETS),$(call FUZZ_RUN,$(t)))

# Appliances of killed runs (processes, loop devices, mounts, work
# directories) go first, while the simulator is still built.
clean:
	if [ -x $(BUILD)/sim/vexasim ]; then $(BUILD)/sim/vexasim clean; fi
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_FULL_BUILD) $(FUZZ_BUILD) .test-object-cache
