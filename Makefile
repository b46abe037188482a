# Front door of the project. Every target installs what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps deps-host deps-target host host-asan target firmware test test-asan bench run clean format

all: test

# Packages by group: each target installs only what it builds with.
deps: deps-host
deps-host:
	@bash scripts/install-deps.sh host
deps-target:
	@bash scripts/install-deps.sh target

host: deps-host
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

host-asan: deps-host
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS)

target: deps-target
	cmake --preset target >/dev/null
	cmake --build --preset target -j $(JOBS)

# The library and firmware sources built for the AT91SAM7X256.
firmware: target

# Host build, target build, then every host test, plainly and under the sanitizers.
test: host target host-asan
	ctest --preset host -j $(JOBS)
	ctest --preset host-asan -j $(JOBS)

# The host tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: host-asan
	ctest --preset host-asan -j $(JOBS)

# Speed and card traffic of the file layer (a benchmark, not a test).
bench: host
	build/host/bench/file_bench

# The firmware on this terminal against a card image: IMAGE=file for another one (default
# build/card.img, made empty when missing), NOCARD=1 for an empty slot. Build messages go to
# standard error, so that standard output carries the console alone.
IMAGE ?= build/card.img

run: deps-host
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target tovi_run >&2
	@if [ -z "$(NOCARD)" ] && [ "$(IMAGE)" = build/card.img ] && [ ! -f build/card.img ]; then \
	  bash host/run/make-card-image.sh build/card.img; fi
	@build/host/firmware/tovi_run $(if $(NOCARD),--no-card,--image "$(IMAGE)")

clean:
	rm -rf build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
