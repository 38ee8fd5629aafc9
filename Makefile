# Front door of the build. Every target installs what is missing first.
#   make demo   build and run the program's main job on a built-in default
#   make test   build and run the whole test suite (non-zero on failure)
#   make bench  build and run the benchmarks, then the command-line table
#               (BENCH_PRESETS against the ffmpeg chain and BENCH_PREVIOUS)
#   make hashes build and check the output hash corpus (every factory preset and
#               example file; tests/cli/data/output_hashes.tsv)
#   make hashes-record   record it anew, for a change meant to change the output
#   make asan / make tsan   test suite under AddressSanitizer+UBSan / ThreadSanitizer
#   make fuzz   build the libFuzzer targets (clang) and run each for FUZZ_TIME seconds
#   make soak   SOAK_MINUTES (120) of programme at real time with the stream, RDS,
#               two browsers and live changes (SOAK_LOAD busy loops per processor
#               beside it); records in SOAK_DIR, then checked
#   make aarch64   cross build for 64-bit ARM Linux, its test suite under qemu-user
#               and its output against the hash corpus (docs/building.md)
#   make aarch64-ci   the cross build and the named fast part of that (.ci/run)
#   make portable-outputs   an x86-64 build for the baseline instruction set
#               (KV_ARCH=portable), its output against the hash corpus

BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
CTEST_ARGS ?=
# Cases that `make tsan` leaves out: long signal checks that run on one thread
# only (the ordinary run covers them).
TSAN_SKIP  ?= ^SpectralHoleProcess\.HoleFillerAddsAboveTheCut|^Bs412EndToEnd\.|^DeclipperTest\.EndToEndSoxMaterialImprovesAtEveryDepth
# Labels that `make asan` and `make tsan` leave out: besides slow, the
# settings-effect harness, whose hundreds of program runs prove settings, not
# memory or thread safety (the ordinary run covers them), and the browser
# tests, which judge the page's scripts and time the second browser.
SANITIZER_SKIP_LABELS ?= slow|settings_effect|settings_sweep|browser
# Fuzzing: seconds per target, targets to run (default: all of fuzz/targets.cmake)
# and extra libFuzzer flags.
FUZZ_TIME    ?= 60
FUZZ_TARGETS ?= $(shell sed -n -e 's/^set(KV_FUZZ_TARGETS \(.*\))$$/\1/p' -e 's/^list(APPEND KV_FUZZ_TARGETS \(.*\))$$/\1/p' fuzz/targets.cmake)
FUZZ_ARGS    ?=
# Idle scheduling for work that fills the time the test suite leaves over.
IDLE = $(shell chrt --idle 0 true 2>/dev/null && echo chrt --idle 0 || echo nice -n 19)

.PHONY: all deps configure build demo hashes hashes-record test test-fast test-slow test-tsan test-tsan-build test-tsan-run bench asan tsan fuzz soak clean \
	aarch64 aarch64-deps aarch64-build aarch64-test aarch64-outputs aarch64-ci aarch64-ci-build reference \
	portable-outputs

all: build

deps:
	@./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvora
	./scripts/demo $(BUILD)

# The default run leaves out cases labelled "slow" and the settings-effect
# harness's whole sweep (label settings_sweep; its fixed selection runs). The
# threading primitives (threads, logger, stage hand-off, display history) and the final
# clipper stages' shared curve cache (one stage pair) and the codec coders' worker
# threads run a second time under ThreadSanitizer. `make tsan` runs every
# threaded program of the engine, chain and modules under it, the whole chain's
# curve cache on three threads among them (it builds the whole library stack
# instrumented, which would double the time of this run).
# Those instrumented programs are built beside the serial tests, at idle
# priority (SCHED_IDLE): the compiler only takes the time the tests leave over
# (tests that wait on sockets, pseudo terminals and real-time pacing), and
# every test still gets a core whenever it wants one. They run beside the
# other tests (their cases mostly wait on threads and time-outs: some 8
# processor seconds in 16 to 30 s), not after them. The output of the build and of
# the run is shown when it fails.
#
# The tests that run alone (label serial: real-time streams, pseudo
# terminals, the live browser) mostly wait (a tenth of two processors' time
# computes), and they come first: the build makes what they run (target
# kv_serial_programs), and they run while the rest of the build and the tests
# labelled idle_priority go on beside them at idle priority, in the time they
# leave over: the preset bench's cases that only compute (programs run on
# files and judged by ffmpeg, with no clock in what they judge; a label that
# ctest's -L, a regular expression, tells from serial). Those run without the
# right to raise a thread's priority (IDLE_TESTS): the program asks real-time
# scheduling for its processing threads, which root or a user with a
# real-time limit gets, and such threads would take the cores from the serial
# tests. They run from the folder of the tests (build/tests), so that their
# log (Testing/) is their own, not the serial run's, and their output is shown
# when they fail. The other tests start once the builds and they are done, so
# that no idle-priority test or build is left waiting behind them for a
# processor.
#
# The tests that mostly wait (tests/CMakeLists.txt, KV_WAITING_TESTS) run on top
# of the JOBS tests that compute, up to WAIT_JOBS of them at once: each takes
# one of WAIT_JOBS slots of the resource "wait", the others each one of JOBS
# slots of the resource "cpu" that $(TEST_CPUS) gives ctest (two, the tests
# that run two programs at a time), so that waiting tests never hold a job
# that a computing test could use. The run has at least two slots of "cpu",
# so that those tests can run at JOBS=1 too.
WAIT_JOBS ?= 2
TEST_CPUS = $(abspath $(BUILD))/test-cpus.json
CTEST_RUN = ctest -j $$(($(JOBS) + $(WAIT_JOBS))) --resource-spec-file $(TEST_CPUS) \
	--output-on-failure $(CTEST_ARGS)
NO_RAISE_LIMITS = prlimit --rtprio=0:0 --nice=0:0
NO_RAISE_ROOT = setpriv --bounding-set -sys_nice --inh-caps -sys_nice
IDLE_TESTS = $(IDLE) $(shell $(NO_RAISE_LIMITS) true 2>/dev/null && echo $(NO_RAISE_LIMITS)) \
	$(shell [ "$$(id -u)" = 0 ] && $(NO_RAISE_ROOT) true 2>/dev/null && echo $(NO_RAISE_ROOT))
test: configure
	cmake --build $(BUILD) -j $(JOBS) --target kv_serial_programs
	@printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}], "wait": [{"id": "0", "slots": %d}]}]}\n' \
		$$(($(JOBS) > 2 ? $(JOBS) : 2)) $(WAIT_JOBS) >$(TEST_CPUS)
	@$(IDLE) cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build-rest.log 2>&1 & rest=$$!; \
	$(IDLE) $(MAKE) --no-print-directory test-tsan-build >$(BUILD)/tsan-build.log 2>&1 & tsan=$$!; \
	$(IDLE_TESTS) $(CTEST_RUN) --test-dir $(BUILD)/tests -L idle_priority -LE 'slow|settings_sweep' \
		>$(BUILD)/idle-priority.log 2>&1 & idle=$$!; \
	$(CTEST_RUN) --test-dir $(BUILD) -L serial -LE 'slow|settings_sweep'; \
	status=$$?; \
	if wait $$idle; then \
		echo "at idle priority: $$(grep 'tests passed' $(BUILD)/idle-priority.log || echo no tests)"; \
	else \
		cat $(BUILD)/idle-priority.log; echo "make test: the idle-priority tests failed" >&2; status=1; fi; \
	if ! wait $$rest; then \
		cat $(BUILD)/build-rest.log; echo "make test: the build failed" >&2; \
		wait $$tsan; exit 1; fi; \
	tsan_run=; \
	if wait $$tsan; then \
		$(MAKE) --no-print-directory test-tsan-run >$(BUILD)/tsan-run.log 2>&1 & tsan_run=$$!; \
	else \
		cat $(BUILD)/tsan-build.log; echo "make test: the ThreadSanitizer build failed" >&2; status=1; fi; \
	$(CTEST_RUN) --test-dir $(BUILD) -LE 'slow|settings_sweep|serial|idle_priority' || status=1; \
	if [ -n "$$tsan_run" ]; then \
		if wait $$tsan_run; then \
			echo "under ThreadSanitizer: $$(grep 'tests passed' $(BUILD)/tsan-run.log || echo no tests)"; \
		else \
			cat $(BUILD)/tsan-run.log; echo "make test: the ThreadSanitizer run failed" >&2; status=1; fi; fi; \
	exit $$status

test-slow: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -L slow $(CTEST_ARGS)

test-tsan: test-tsan-build
	$(MAKE) --no-print-directory test-tsan-run

test-tsan-build: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j $(JOBS) --target runtime_thread_test runtime_logger_test dsp_handoff_test \
		dsp_display_history_test modules_clip_curve_threads_test codec_coder_threads_test rds_threads_test

test-tsan-run:
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch $$(uname -m) -R \
		ctest --test-dir $(BUILD)-tsan -j $(JOBS) --output-on-failure -L tsan_core -LE slow $(CTEST_ARGS)

# The command-line table after the engine's benchmarks: each of BENCH_PRESETS
# (`defaults`, a settings file, a preset number, FM or AM) on two processors
# and on all, wall and processor time, paired against the ffmpeg chain and,
# when BENCH_PREVIOUS names one (a build folder or a kelvora program; by
# default $(BUILD)-previous where it holds a program), against the previous
# build.
BENCH_PRESETS  ?= defaults data/examples/fm_broadcast.kvs FM AM
BENCH_PREVIOUS ?= $(patsubst %/bin/kelvora,%,$(wildcard $(BUILD)-previous/bin/kelvora))

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target kv_bench
	$(BUILD)/bin/kv_bench $(BENCH_ARGS)
	./bench/compare_chain.sh $(BUILD)/bin/kv_bench
	./bench/compare_cli.sh $(BUILD) $(foreach p,$(BENCH_PRESETS),--preset $(p)) $(if $(BENCH_PREVIOUS),--previous $(BENCH_PREVIOUS))

HASHES_ARGS = $(CURDIR)/tests/cli/data/output_hashes.tsv --program $(BUILD)/bin/kelvora \
	--examples $(CURDIR)/data/examples --jobs $(JOBS)

hashes: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvora kelvora-output-hashes
	$(BUILD)/bin/kelvora-output-hashes check $(HASHES_ARGS)

hashes-record: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvora kelvora-output-hashes
	$(BUILD)/bin/kelvora-output-hashes record $(HASHES_ARGS)

asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_SANITIZE=address -DKV_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1" ctest --test-dir $(BUILD)-asan -j $(JOBS) --output-on-failure -LE '$(SANITIZER_SKIP_LABELS)' $(CTEST_ARGS)

tsan: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch $$(uname -m) -R \
		ctest --test-dir $(BUILD)-tsan -j $(JOBS) --output-on-failure -LE '$(SANITIZER_SKIP_LABELS)' -E '$(TSAN_SKIP)' $(CTEST_ARGS)

# Each target starts from its seeds in fuzz/corpus/<target> (read only) and
# keeps what it finds in $(BUILD)-fuzz/corpus/<target>; crash inputs land in
# $(BUILD)-fuzz/crashes/<target>/. A fixed finding's input goes into
# fuzz/crashes/<target>/, which make test replays.
fuzz:
	@KV_FUZZ=1 ./scripts/install-deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_FUZZ=ON \
		-DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_all
	@status=0; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(BUILD)-fuzz/corpus/$$t $(BUILD)-fuzz/crashes/$$t; \
		echo "== fuzz_$$t ($(FUZZ_TIME) s)"; \
		$(BUILD)-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -close_fd_mask=2 -print_final_stats=1 \
			-artifact_prefix=$(BUILD)-fuzz/crashes/$$t/ $(FUZZ_ARGS) \
			$(BUILD)-fuzz/corpus/$$t fuzz/corpus/$$t || status=1; \
	done; exit $$status

# The soak run (tools/soak): records first, judged from the records after.
# The program runs from a copy in SOAK_DIR/bin, so a rebuild meanwhile does not
# change it. Web server SOAK_PORT, the streams on the three ports after it; a
# preset load from the browser's list every SOAK_PRESET_EVERY seconds. The
# check judges the run's own status too, so the recording's is not needed.
SOAK_MINUTES ?= 120
SOAK_DIR     ?= $(BUILD)/soak
SOAK_PORT    ?= 18600
SOAK_PRESET_EVERY ?= 600
# Busy loops per processor beside the run (0: none)
SOAK_LOAD    ?= 0
SOAK_PYTHON  ?= /usr/bin/python3
soak: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvora stream_receiver_tool
	mkdir -p $(SOAK_DIR)/bin
	cp $(BUILD)/bin/kelvora $(BUILD)/tests/stream_receiver/stream_receiver_tool $(SOAK_DIR)/bin/
	$(SOAK_PYTHON) tools/soak/soak.py --bin $(SOAK_DIR)/bin --out $(SOAK_DIR)/records \
		--minutes $(SOAK_MINUTES) --port $(SOAK_PORT) --preset-every $(SOAK_PRESET_EVERY) \
		--load-per-processor $(SOAK_LOAD) || true
	$(SOAK_PYTHON) tools/soak/check.py $(SOAK_DIR)/records --receiver $(SOAK_DIR)/bin/stream_receiver_tool \
		--json $(SOAK_DIR)/records/check.json

# The aarch64 cross build (cmake/toolchains/aarch64-linux-gnu.cmake): Debian's
# cross compiler and :arm64 libraries beside the machine's own packages
# (scripts/install-deps-aarch64), the programs that the build and the tests run
# started through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR; no binfmt handler
# is registered). The emulated suite leaves out what `make test` leaves out and
# the cases of tests/emulated_skips.txt, each with the emulator limit it meets.
# The outputs are held to the x86-64 hash corpus: a run whose hash differs is
# made again by this machine's own build (the reference, which must give the
# corpus's hashes) and the two may differ by OUTPUT_BOUND dB of full scale at
# most; the preset bench's loudness, true peak and multiplex power of the two
# builds by BENCH_WITHIN at most.
AARCH64_BUILD ?= $(BUILD)-aarch64
AARCH64_JOBS  ?= $(JOBS)
PORTABLE_BUILD ?= $(BUILD)-portable
OUTPUT_BOUND  ?= -110
BENCH_WITHIN  ?= 0.05
emulated-skips = $(shell sed -n -e 's/[[:space:]]*\#.*//' -e 's/^$(1):[[:space:]]*//p' tests/emulated_skips.txt | paste -sd'|')
EMULATED_SKIP_LABELS = slow|settings_sweep|$(call emulated-skips,label)
EMULATED_SKIP_TESTS = $(call emulated-skips,test)
AARCH64_CTEST = nice -n 10 ctest --test-dir $(AARCH64_BUILD) -j $(AARCH64_JOBS) --output-on-failure \
	-LE '$(EMULATED_SKIP_LABELS)' -E '$(EMULATED_SKIP_TESTS)' $(CTEST_ARGS)
# The named fast part (.ci/run): the module contract, the DSP, codec and RDS
# programs, and the output hash subset through the aarch64 program.
AARCH64_CI_PROGRAMS = chain_module_contract_test dsp_test dsp_handoff_test dsp_display_history_test codec_test \
	codec_coder_test codec_services_test codec_coder_threads_test codec_gps_reader_test rds_encoder_test \
	rds_threads_test
AARCH64_CI_LABELS = ^($(shell echo $(AARCH64_CI_PROGRAMS) | tr ' ' '|'))$$
compare-outputs = $(BUILD)/bin/kelvora-output-hashes compare $(CURDIR)/tests/cli/data/output_hashes.tsv \
	--program $(1) --reference $(BUILD)/bin/kelvora --examples $(CURDIR)/data/examples --bound $(OUTPUT_BOUND) \
	--jobs $(2) $(3)
compare-bench = /usr/bin/python3 tools/preset_bench/compare_programs.py --program $(1) \
	--reference $(BUILD)/bin/kelvora --within $(BENCH_WITHIN) --jobs $(2)

aarch64: aarch64-test aarch64-outputs

aarch64-deps: deps
	@./scripts/install-deps-aarch64

$(AARCH64_BUILD)/build.ninja:
	cmake -S . -B $(AARCH64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake $(CMAKE_ARGS)

aarch64-build: aarch64-deps $(AARCH64_BUILD)/build.ninja
	cmake --build $(AARCH64_BUILD) -j $(JOBS)

aarch64-test: aarch64-build
	$(AARCH64_CTEST)

# This machine's own build: the reference of the output checks.
reference: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvora kelvora-output-hashes

aarch64-outputs: aarch64-build reference
	$(call compare-outputs,$(AARCH64_BUILD)/run/kelvora,$(AARCH64_JOBS))
	$(call compare-bench,$(AARCH64_BUILD)/run/kelvora,$(AARCH64_JOBS))

aarch64-ci-build: aarch64-deps $(AARCH64_BUILD)/build.ninja
	cmake --build $(AARCH64_BUILD) -j $(JOBS) --target kelvora $(AARCH64_CI_PROGRAMS)

aarch64-ci: aarch64-ci-build reference
	nice -n 10 ctest --test-dir $(AARCH64_BUILD) -j $(AARCH64_JOBS) --output-on-failure \
		-L '$(AARCH64_CI_LABELS)' -LE '$(EMULATED_SKIP_LABELS)' -E '$(EMULATED_SKIP_TESTS)' $(CTEST_ARGS)
	$(call compare-outputs,$(AARCH64_BUILD)/run/kelvora,$(AARCH64_JOBS),--subset)

$(PORTABLE_BUILD)/build.ninja:
	cmake -S . -B $(PORTABLE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_ARCH=portable -DKV_BUILD_TESTS=OFF \
		-DKV_BUILD_BENCH=OFF $(CMAKE_ARGS)

portable-outputs: reference $(PORTABLE_BUILD)/build.ninja
	cmake --build $(PORTABLE_BUILD) -j $(JOBS) --target kelvora
	$(call compare-outputs,$(PORTABLE_BUILD)/bin/kelvora,$(JOBS))
	$(call compare-bench,$(PORTABLE_BUILD)/bin/kelvora,$(JOBS))

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(AARCH64_BUILD) $(PORTABLE_BUILD)
