#!/usr/bin/env bash
# Installs the Debian packages a build needs, when a tool is missing: one line a step.
#   install-deps.sh GROUP...   groups: host target sim fuzz bench flash
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }

for group in "$@"; do
  case $group in
  host) # the library, the chip and card models, the tests' judges
    have cmake || need+=(cmake)
    have g++ || need+=(g++)
    have mkfs.fat || need+=(dosfstools)
    have mcopy || need+=(mtools)
    have sfdisk || need+=(fdisk)
    [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
    ;;
  target) # the cross toolchain and the board's C library
    have cmake || need+=(cmake)
    have arm-none-eabi-g++ || need+=(gcc-arm-none-eabi binutils-arm-none-eabi)
    [ -f /usr/lib/arm-none-eabi/lib/libc.a ] || need+=(libnewlib-arm-none-eabi)
    ;;
  sim) # the CPU emulator under the board simulator
    [ -f /usr/include/unicorn/unicorn.h ] || need+=(libunicorn-dev)
    ;;
  fuzz) # clang with libFuzzer
    have clang++ || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
    ;;
  bench) # Google Benchmark and callgrind
    [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
    have valgrind || need+=(valgrind)
    ;;
  flash) # OpenOCD for writing the image to a board
    have openocd || need+=(openocd)
    ;;
  *)
    echo "install-deps.sh: unknown group '$group' (host target sim fuzz bench flash)" >&2
    exit 2
    ;;
  esac
done

[ ${#need[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp /tmp/tovi-apt.XXXXXX)
trap 'rm -f "$log"' EXIT
step() { # step TEXT COMMAND...: one line, the package manager's output only on failure
  echo "$1"
  if ! "${@:2}" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "install-deps.sh: failed: ${*:2}" >&2
    exit 1
  fi
}
step "Updating the package lists" $SUDO apt-get update -q
step "Installing: ${need[*]}" $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
