#!/usr/bin/env bash
# The library as another project takes it, run by ctest:
#   check.sh install SRC       builds the library of the tovi checkout SRC on its own as the
#                              README says (no build type given: a Release build), installs it
#                              into a fresh prefix, compiles every installed header on its own
#                              and builds the consumer against the package there (find_package)
#   check.sh subdirectory SRC  builds the consumer with the library from the tovi checkout SRC
#                              (add_subdirectory)
#   check.sh board SRC         the same installation for the board (arm-none-eabi toolchain):
#                              MinSizeRel, ARM objects, tovi::at91 in the package
#   check.sh clang SRC         compiles the consumer with clang++ against SRC's headers
# Then the consumer copies a file on an mkfs.fat image, and mtools and fsck.fat judge the image.
# CMAKE, CXX, CXXFLAGS, LDFLAGS and GENERATOR come from the environment (the build under test).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check.sh: $*" >&2; [ -f "$work/log" ] && tail -n 40 "$work/log" >&2; exit 1; }
step() { "$@" >>"$work/log" 2>&1 || fail "failed: $*"; }
# The consumer's own flags: string literals for the path parameters must compile.
strict=(-std=c++20 -funsigned-char -Wall -Wextra -Wpedantic -Wwrite-strings -Werror)

mode=${1:-} from=${2:-}
configure=("$CMAKE" -S "$here" -B "$work/build" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_CXX_COMPILER=$CXX" "-DCMAKE_CXX_FLAGS=$CXXFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS")

# install_library BUILD-TYPE [CMAKE-ARGS...]: the library alone, configured without a build
# type, must come out as BUILD-TYPE; it is built and installed into $work/prefix.
install_library() {
  local want=$1
  shift
  step "$CMAKE" -S "$from/lib" -B "$work/lib" -G "$GENERATOR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
  grep -qx "CMAKE_BUILD_TYPE:STRING=$want" "$work/lib/CMakeCache.txt" ||
    fail "the library on its own is not a $want build: $(grep '^CMAKE_BUILD_TYPE' "$work/lib/CMakeCache.txt")"
  step "$CMAKE" --build "$work/lib" -j 2
  step "$CMAKE" --install "$work/lib" --prefix "$work/prefix"
}

case $mode in
install)
  install_library Release "-DCMAKE_CXX_COMPILER=$CXX" "-DCMAKE_CXX_FLAGS=$CXXFLAGS"
  grep -q -- '-O2 -DNDEBUG' "$work/lib/compile_commands.json" || fail "the library was not compiled at -O2"
  for f in lib/cmake/tovi/tovi-config.cmake lib/cmake/tovi/tovi-config-version.cmake \
    include/tovi/tovi.h include/tovi/tovi_config.h include/tovi/interfaces/file_if.h; do
    [ -f "$work/prefix/$f" ] || fail "the installed package lacks $f"
  done
  # Each installed header stands on its own: it needs nothing that was not installed with it.
  for h in $(cd "$work/prefix/include/tovi" && find . -name '*.h'); do
    "$CXX" "${strict[@]}" -fsyntax-only -I "$work/prefix/include/tovi" -x c++ - <<<"#include \"$h\"" \
      >>"$work/log" 2>&1 || fail "the installed header ${h#./} does not compile on its own"
  done
  step "${configure[@]}" "-DCMAKE_PREFIX_PATH=$work/prefix"
  ;;
subdirectory)
  step "${configure[@]}" "-DTOVI_SOURCE=$from"
  ;;
board)
  command -v arm-none-eabi-g++ >/dev/null || fail "arm-none-eabi-g++ is missing (make deps-target)"
  install_library MinSizeRel "-DCMAKE_TOOLCHAIN_FILE=$from/cmake/arm-none-eabi.cmake"
  for f in lib/libtovi.a lib/libtovi_at91_spi.a lib/cmake/tovi/tovi-targets.cmake include/tovi/tovi.h; do
    [ -f "$work/prefix/$f" ] || fail "the board's package lacks $f"
  done
  grep -q 'tovi::at91' "$work/prefix/lib/cmake/tovi/tovi-targets.cmake" || fail "the board's package has no tovi::at91"
  arm-none-eabi-objdump -f "$work/prefix/lib/libtovi.a" | grep -q 'architecture: armv4t' ||
    fail "libtovi.a holds no ARMv4T code"
  grep -q -- '-Os -DNDEBUG' "$work/lib/compile_commands.json" || fail "the board's library was not compiled at -Os"
  exit 0
  ;;
clang)
  command -v clang++ >/dev/null || { echo "clang++ is missing: skipped"; exit 77; }
  for src in "$here"/*.cpp; do
    clang++ "${strict[@]}" -fsyntax-only -I "$from/lib/inc" "$src" >>"$work/log" 2>&1 ||
      fail "clang++ does not compile ${src##*/} with ${strict[*]}"
  done
  exit 0
  ;;
*)
  fail "usage: check.sh install SOURCE | subdirectory SOURCE | board SOURCE | clang SOURCE"
  ;;
esac
step "$CMAKE" --build "$work/build" -j 2
prog=$work/build/copy_on_card

img=$work/card.img
step mkfs.fat -C -F 16 -s 2 -f 1 "$img" 8192 # one FAT: the library keeps only the first
printf 'through another project\n%.0s' {1..40} >"$work/in.txt" # 1,000 bytes: two sectors
step mcopy -i "$img" "$work/in.txt" ::/IN.TXT
step "$prog" "$img" /IN.TXT /OUT.TXT
mtype -i "$img" ::/OUT.TXT >"$work/out.txt" 2>>"$work/log" || fail "mtools cannot read OUT.TXT"
cmp -s "$work/in.txt" "$work/out.txt" || fail "OUT.TXT on the image differs from IN.TXT"
fsck.fat -n "$img" >"$work/fsck" 2>&1 || fail "fsck.fat -n finds faults: $(cat "$work/fsck")"
# A second copy overwrites the first; the listing after it shows both files once.
printf 'shorter\n' >"$work/in.txt"
step mcopy -o -i "$img" "$work/in.txt" ::/IN.TXT
"$prog" "$img" /IN.TXT /OUT.TXT >"$work/list" 2>>"$work/log" || fail "the second copy failed"
[ "$(sort "$work/list")" = "$(printf 'IN       TXT 8\nOUT      TXT 8')" ] ||
  fail "the root directory after the second copy: $(cat "$work/list")"

# The consumer's own refusals reach its exit status.
"$prog" "$work/missing.img" /IN.TXT /X.TXT >>"$work/log" 2>&1 && fail "a missing image was accepted"
"$prog" "$img" /NONE.TXT /X.TXT >>"$work/log" 2>&1 && fail "a missing file was copied"
exit 0
