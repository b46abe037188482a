# Front door of the project. Every target installs what is missing first.
JOBS ?= $(shell nproc)
SHELL := bash
# Quiet builds: no directory changes, no progress lines (the presets turn CMake's off); warnings
# and errors still show.
MAKEFLAGS += --no-print-directory
# ctest without its "Start" lines: one line a finished test.
CTEST = set -o pipefail; ctest --preset $(1) -j $(JOBS) | grep --line-buffered -v '^ *Start '
# A path the user gives (IMAGE=..., on the command line or in the environment) is taken from the
# directory make was started in, also under make -C (PWD is that directory, CURDIR the tree's);
# the defaults stay relative to the tree.
STARTDIR := $(or $(PWD),$(CURDIR))
given_path = $(if $(filter file default undefined,$(origin $(1))),$($(1)),$(if $(filter /%,$($(1))),$($(1)),$(STARTDIR)/$($(1))))

.PHONY: all help readme-sizes deps deps-host deps-target deps-fuzz deps-bench deps-sim deps-flash host host-asan target fuzz-build firmware flash test test-asan bench bench-build bench-large bench-cpu bench-spi bench-board size-lib fuzz run sim clean format

all: test

help:
	@printf '%s\n' \
	  "make [test]     install what is missing, build host, target, sanitizer and fuzz builds, run every test" \
	  "make run        the firmware on this terminal against card.img (IMAGE=file, NOCARD=1, KEYS=asked, CARD=, CARD_SIZE=)" \
	  "make sim        the board image on the simulated board, on this terminal (the same choices as make run)" \
	  "make firmware   the board image build/target/firmware/tovi.elf (.bin, .hex, .map) and its size against the budgets" \
	  "make flash      the board image onto a board through OpenOCD (OPENOCD_ADAPTER=interface/....cfg)" \
	  "make host       the host build only (build/host: tests, tovi_run, tovi_sim, tools/tovi_card)" \
	  "make test-asan  the host tests at -Os under AddressSanitizer and UndefinedBehaviorSanitizer" \
	  "make bench      the file-layer benchmarks on this PC (card in memory), the median of 5 runs" \
	  "make bench-large  the file layer on FAT32 volumes of SDHC and SDXC cards (sparse images)" \
	  "make bench-cpu  instructions per byte of file_write/file_read on this PC (callgrind)" \
	  "make bench-spi  instructions and cycles per byte of the SPI exchange and sector transfers on the simulated board" \
	  "make bench-board  instructions per byte of the firmware's benchmark on the simulated board, by part" \
	  "make size-lib   code size of the library for the board (Thumb and ARM) and the RAM of its records" \
	  "make readme-sizes  today's size figures into README.md (make test checks them)" \
	  "make fuzz       long fuzz runs (FUZZ_SECONDS=600, FUZZ_JOBS=2, FUZZ_TARGETS=\"volume boot\")" \
	  "make format     clang-format every source file" \
	  "make clean      remove build/ (card.img stays)" \
	  "TOVI_NO_INSTALL=1 installs no packages; JOBS=N builds and tests with N jobs (default: every core)"

# Packages by group: each target installs only what it builds with.
deps: deps-host
deps-host:
	@bash scripts/install-deps.sh host >&2
deps-target:
	@bash scripts/install-deps.sh target
deps-fuzz:
	@bash scripts/install-deps.sh host fuzz
deps-bench:
	@bash scripts/install-deps.sh bench >&2
deps-sim: # the board simulator and the image it runs
	@bash scripts/install-deps.sh host target sim >&2
deps-flash:
	@bash scripts/install-deps.sh flash >&2

host: deps-host
	@echo "Building for the host (debug)"
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

host-asan: deps-host
	@echo "Building for the host at -Os (the board's code shapes) under AddressSanitizer and UndefinedBehaviorSanitizer"
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)

target: deps-target
	@echo "Building for the AT91SAM7X256"
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS)

# The library's fuzz targets: clang with libFuzzer and the sanitizers, a build of its own.
fuzz-build: deps-fuzz
	@echo "Building the fuzz targets (clang, libFuzzer, sanitizers)"
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# The firmware image for the AT91SAM7X256 (build/target/firmware/tovi.elf, .bin, .hex, .map) and
# its size report against the chip's budgets.
firmware: target
	@cat build/target/firmware/tovi.size
	@if [ -f build/target/firmware/tovi.elf.stack ]; then \
	  echo "  measured on the simulated board by make test: $$(cat build/target/firmware/tovi.elf.stack)"; fi

# Code size of the library's objects for the board (Thumb and ARM, -Os) and the RAM of its records.
size-lib: deps-target
	@bash scripts/lib-size.sh

# Today's size figures (make size-lib, make firmware) into README.md; make test checks them.
readme-sizes: target
	@bash scripts/readme-sizes.sh --update

# The firmware image onto a board through OpenOCD (scripts/flash.cfg): written, boot from flash
# set (GPNVM bit 2), verified, reset. OPENOCD_ADAPTER is the adapter's OpenOCD configuration
# (default: a J-Link, as Atmel's SAM-ICE is); for example interface/ftdi/olimex-arm-usb-ocd-h.cfg.
# An adapter file of the user's own is taken from where make was started, a name such as
# interface/jlink.cfg from OpenOCD's scripts. A failed run ends with a line saying what to check.
OPENOCD_ADAPTER ?= interface/jlink.cfg
FLASH_IMAGE = build/target/firmware/tovi.elf
ADAPTER_PATH = $(if $(and $(filter-out /%,$(OPENOCD_ADAPTER)),$(wildcard $(STARTDIR)/$(OPENOCD_ADAPTER))),$(call given_path,OPENOCD_ADAPTER),$(OPENOCD_ADAPTER))

flash: target deps-flash
	@bash scripts/flash.sh "$(ADAPTER_PATH)" "$(call given_path,FLASH_IMAGE)"

# Host build, target build, then every host test, plainly and under the sanitizers (the image
# on the simulated board among them), and a short run of each fuzz target over its committed
# corpus (Google Benchmark: the benchmark program's smoke run; OpenOCD: the flashing script is
# checked on its dummy adapter).
test: deps-bench deps-sim deps-flash host target host-asan fuzz-build
	@$(call CTEST,host)
	@$(call CTEST,host-asan)
	@$(call CTEST,fuzz)

# The host tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: host-asan
	@$(call CTEST,host-asan)

# Speed and card traffic of the file layer on this PC, Release build over a card in memory: the
# median of 5 runs as a table, every run as JSON in build/bench/bench.json. The board's own
# figures come from the simulator.
bench: bench-build
	build/bench/bench/tovi_bench --json build/bench/bench.json

# Instructions per byte of the library's file calls (callgrind), workload A on every layout.
# The file layer on FAT32 volumes of SDHC and SDXC cards (sparse images of 32 and 256 GiB, 0, 50
# and 99 % full): card sector reads and writes per operation, their board time, this PC's time.
bench-large: deps-host
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target tovi_large_bench >/dev/null
	build/bench/bench/tovi_large_bench

bench-cpu: bench-build
	@bash bench/bench-cpu.sh build/bench

# Instructions and board cycles per byte of the SPI byte exchange, of a sector read and of a
# sector write on the simulated board (the SPI probe image against the SD card model), beside the
# wire's own limit. SECTORS=N sectors a phase (default 64).
SECTORS ?= 64
bench-spi: deps-sim
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS) --target spi_probe_image >/dev/null
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target tovi_spi_bench >/dev/null
	@build/bench/bench/tovi_spi_bench --sectors $(SECTORS)

# The board's own speed on the simulated board, from one run: the firmware's benchmark (menu 5) on a
# fresh card, its write and read KiB/s and the instructions and cycles per data byte of each phase
# by layer, under the cycle model and under a flat 3 cycles an instruction, at card latencies 0,
# 0.25 ms and 1 ms; then the raw sector read and write loops (the SPI probe) as a share of the
# wire, under both models.
bench-board: deps-sim
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS) >/dev/null
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target tovi_board_bench tovi_spi_bench >/dev/null
	@fresh=$$(mktemp /tmp/tovi-bench-board.XXXXXX.img) && trap 'rm -f "$$fresh"' EXIT && \
	  bash host/run/make-card-image.sh "$$fresh" >/dev/null 2>&1 && \
	  build/bench/bench/tovi_board_bench --image "$$fresh" && echo && \
	  build/bench/bench/tovi_spi_bench --sectors $(SECTORS) && echo && \
	  build/bench/bench/tovi_spi_bench --sectors $(SECTORS) --cpi 3

bench-build: deps-host deps-bench
	@echo "Building the benchmarks (release, -O2)" >&2
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target tovi_bench tovi_cpu_workload >/dev/null

# Long fuzz runs, one target after the other: FUZZ_SECONDS each (default 600), FUZZ_JOBS
# processes each (default 2), FUZZ_TARGETS to choose (default: all). New inputs stay in
# build/fuzz/fuzz/corpus, failing ones in build/fuzz/fuzz/findings.
FUZZ_TARGETS ?= volume boot
fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do bash fuzz/run.sh long build/fuzz/fuzz/$${t}_fuzz $$t || exit 1; done

# The firmware on this terminal against a card image: IMAGE=file for another one (default
# card.img at the top of the tree, made empty when missing; outside build/, so that `make clean`
# keeps the files on it), NOCARD=1 for an empty slot (NOCARD=0 or unset: a card). Keys reach the
# console at the line's speed, as on the board (what comes while the firmware is busy is lost);
# KEYS=asked hands each over only while the firmware waits for one. Build messages go to
# standard error, so that standard output carries the console alone.
IMAGE ?= card.img
NOCARD ?= 0
KEYS ?= line
EMPTY_SLOT = $(filter-out 0,$(NOCARD))
# CARD=sdhc CARD_SIZE=32G: the kind and size of the card over the image (tovi_run --help).
CARD ?=
CARD_SIZE ?=
SLOT = $(if $(EMPTY_SLOT),--no-card,--image "$(call given_path,IMAGE)" $(if $(CARD),--card "$(CARD)") $(if $(CARD_SIZE),--card-size "$(CARD_SIZE)"))
KEYS_OPTION = $(if $(filter asked,$(KEYS)),--keys-when-asked,$(if $(filter line,$(KEYS)),,$(error KEYS=$(KEYS): say KEYS=asked or KEYS=line)))

define CARD_IMAGE
	@if [ -z "$(EMPTY_SLOT)" ] && [ "$(call given_path,IMAGE)" = card.img ] && [ ! -f card.img ]; then \
	  if [ -f build/card.img ]; then mv build/card.img card.img && echo "moved build/card.img to card.img" >&2; \
	  else bash host/run/make-card-image.sh card.img; fi; fi
endef

run: deps-host
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target tovi_run >&2
	$(CARD_IMAGE)
	@build/host/firmware/tovi_run $(SLOT) $(KEYS_OPTION)

# The firmware image itself on the simulated board, on this terminal, with the same card image
# and slot choices as `make run`. Ctrl-C leaves; piped input drives the menu.
sim: deps-sim
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS) >&2
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target tovi_sim >&2
	$(CARD_IMAGE)
	@build/host/sim/tovi_sim $(SLOT) $(KEYS_OPTION) build/target/firmware/tovi.elf

clean:
	rm -rf build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
