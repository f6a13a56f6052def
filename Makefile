# Lumora: `make run` starts the program, `make test` checks the include layers and runs every test,
# `make bench` the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test bench build setup clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/lumora $(ARGS)

test: build
	node scripts/check-web-imports.mjs
	python3 scripts/check-layers.py
	@scripts/run-tests $(BUILD) $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/timeline_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/timeline_bench.mjs
	@echo "== bench/first_screen_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/first_screen_bench.mjs
	@echo "== bench/editor_save_bench.mjs"; LUMORA_BIN=$(abspath $(BUILD))/lumora node bench/editor_save_bench.mjs

clean:
	rm -rf $(BUILD)
