# Lumora: `make run` starts the program, `make test` checks the include layers and runs every test,
# `make bench` the benchmarks. `make test-asan` and `make test-tsan` run the native tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer, each in a build folder
# of its own; `make fuzz` runs every fuzz target for FUZZ_SECONDS (tests/fuzz/README.md).
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# A short run of every fuzz target over its seeds is part of `make test`.
FUZZ_SHORT_SECONDS ?= 3
# The sanitized suites are slow: each test gets this long.
SANITIZER_TEST_TIMEOUT ?= 900

.PHONY: run test bench build setup clean test-asan test-tsan fuzz fuzz-corpus install package

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/lumora $(ARGS)

# `make install PREFIX=/usr/local` (DESTDIR=... stages it elsewhere) installs what `make run` or
# `make build` built, so it can run as root without building as root; `make package` builds and
# writes the Debian package into $(BUILD)/.
PREFIX ?= /usr/local
install:
	@test -x $(BUILD)/lumora || { echo "install: nothing built in $(BUILD)/; run make build first" >&2; exit 1; }
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

package: build
	cd $(BUILD) && cpack -G DEB

test: build
	node scripts/check-web-imports.mjs
	python3 scripts/check-layers.py
	@scripts/run-tests $(BUILD) $(JOBS)
	@scripts/fuzz test $(BUILD)-fuzz $(FUZZ_SHORT_SECONDS) $(JOBS)

# Both suites leave out the benchmarks; every native test runs, the ones that start the real
# program included (they start the sanitized build's program).
test-asan: setup
	@cmake --preset asan -Wno-dev >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && LUMORA_TEST_TIME_SCALE=3 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LUMORA_BIN=$(CURDIR)/build-asan/lumora \
	  ctest --output-on-failure -j $(JOBS) --timeout $(SANITIZER_TEST_TIMEOUT)

# The build lists the tests by running the sanitized test program, so it needs the options too.
# ignore_noninstrumented_modules: the C library calls of the libraries built without the checker
# (memcpy of whole image regions by libvips's workers) are not checked; each such copy over a
# region the checker saw as racy cost a suppressed report, and one test's JPEG took minutes.
TSAN_RUN_OPTIONS = suppressions=$(CURDIR)/tests/hardening/tsan.supp halt_on_error=1 second_deadlock_stack=1 \
  ignore_noninstrumented_modules=1
test-tsan: setup
	@cmake --preset tsan -Wno-dev >/dev/null
	@TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && LUMORA_TEST_TIME_SCALE=10 TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" \
	  LUMORA_BIN=$(CURDIR)/build-tsan/lumora ctest --output-on-failure -j $(JOBS) --timeout $(SANITIZER_TEST_TIMEOUT)

fuzz: setup
	@scripts/fuzz test build-fuzz $(FUZZ_SECONDS) $(JOBS)

fuzz-corpus: setup
	@scripts/fuzz build build-fuzz $(JOBS)
	@scripts/fuzz corpus build-fuzz

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/timeline_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/timeline_bench.mjs
	@echo "== bench/first_screen_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/first_screen_bench.mjs
	@echo "== bench/window_first_screen_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/window_first_screen_bench.mjs
	@echo "== bench/open_with_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/open_with_bench.mjs
	@echo "== bench/editor_save_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/editor_save_bench.mjs
	@echo "== bench/idphoto_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/idphoto_bench.mjs
	@echo "== bench/churn_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/churn_bench.mjs

clean:
	rm -rf $(BUILD)
