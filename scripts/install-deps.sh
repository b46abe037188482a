#!/usr/bin/env bash
# Installs the Debian packages a build needs, when a tool is missing: one line a step.
#   install-deps.sh GROUP...   groups: host target sim fuzz bench flash
# Safe to run again: it does nothing when everything is present. apt-get runs directly as root
# and through sudo otherwise; where neither can run it, the packages to install are listed and
# the script fails. TOVI_NO_INSTALL=1 installs nothing (the packages are managed otherwise): what
# looks missing is named, and the build goes on.
set -euo pipefail

# CMakePresets.json is of version 6, which CMake 3.25 reads first.
CMAKE_NEEDED=3.25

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

# An older CMake is of no use: the package of this system would not be newer.
if have cmake && ! printf '%s\n' "$CMAKE_NEEDED" "$(cmake --version | sed -n '1s/[^0-9]*\([0-9.]*\).*/\1/p')" |
  sort -V -C; then
  echo "install-deps.sh: $(cmake --version | head -n 1) is too old: the build needs CMake $CMAKE_NEEDED or newer" >&2
  [ "${TOVI_NO_INSTALL:-0}" = 1 ] || exit 1
fi

[ ${#need[@]} -eq 0 ] && exit 0

if [ "${TOVI_NO_INSTALL:-0}" = 1 ]; then
  echo "install-deps.sh: TOVI_NO_INSTALL=1, not installing what seems to be missing: ${need[*]}" >&2
  exit 0
fi

# Where apt-get cannot be run, the user has to install the packages.
by_hand() {
  echo "install-deps.sh: $1; install these packages by hand (or set TOVI_NO_INSTALL=1):" >&2
  echo "  ${need[*]}" >&2
  exit 1
}
SUDO=""
if ! command -v apt-get >/dev/null 2>&1; then
  by_hand "apt-get is missing (the package names are Debian's)"
elif [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || by_hand "not root, and sudo is missing"
  # One password prompt at most, and none where no one can answer it.
  if ! sudo -n true 2>/dev/null; then
    [ -t 0 ] || by_hand "not root, and sudo wants a password that nobody can type here"
    echo "Installing Debian packages through sudo: ${need[*]}"
    sudo -v || by_hand "sudo refused"
  fi
  SUDO="sudo"
fi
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
