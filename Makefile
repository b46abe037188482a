# Front door of the project. Every target installs what is missing first.
JOBS ?= $(shell nproc)
SHELL := bash
# Quiet builds: no directory changes, no progress lines (the presets turn CMake's off); warnings
# and errors still show.
MAKEFLAGS += --no-print-directory
# ctest without its "Start" lines: one line a finished test.
CTEST = set -o pipefail; ctest --preset $(1) -j $(JOBS) | grep --line-buffered -v '^ *Start '

.PHONY: all deps deps-host deps-target host host-asan target firmware test test-asan bench run clean format

all: test

# Packages by group: each target installs only what it builds with.
deps: deps-host
deps-host:
	@bash scripts/install-deps.sh host >&2
deps-target:
	@bash scripts/install-deps.sh target

host: deps-host
	@echo "Building for the host (debug)"
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

host-asan: deps-host
	@echo "Building for the host under AddressSanitizer and UndefinedBehaviorSanitizer"
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)

target: deps-target
	@echo "Building for the AT91SAM7X256"
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS)

# The library and firmware sources built for the AT91SAM7X256.
firmware: target

# Host build, target build, then every host test, plainly and under the sanitizers.
test: host target host-asan
	@$(call CTEST,host)
	@$(call CTEST,host-asan)

# The host tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: host-asan
	@$(call CTEST,host-asan)

# Speed and card traffic of the file layer (a benchmark, not a test).
bench: host
	build/host/bench/file_bench

# The firmware on this terminal against a card image: IMAGE=file for another one (default
# card.img at the top of the tree, made empty when missing; outside build/, so that `make clean`
# keeps the files on it), NOCARD=1 for an empty slot (NOCARD=0 or unset: a card). Build messages
# go to standard error, so that standard output carries the console alone.
IMAGE ?= card.img
NOCARD ?= 0
EMPTY_SLOT = $(filter-out 0,$(NOCARD))

run: deps-host
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target tovi_run >&2
	@if [ -z "$(EMPTY_SLOT)" ] && [ "$(IMAGE)" = card.img ] && [ ! -f card.img ]; then \
	  if [ -f build/card.img ]; then mv build/card.img card.img && echo "moved build/card.img to card.img" >&2; \
	  else bash host/run/make-card-image.sh card.img; fi; fi
	@build/host/firmware/tovi_run $(if $(EMPTY_SLOT),--no-card,--image "$(IMAGE)")

clean:
	rm -rf build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
