#!/usr/bin/env bash
# The library as another project takes it, run by ctest:
#   check.sh install BUILD     installs BUILD into a fresh prefix, compiles every installed
#                              header on its own and builds the consumer against the package
#                              there (find_package)
#   check.sh subdirectory SRC  builds the consumer with the library from the tovi checkout SRC
#                              (add_subdirectory)
# Then the consumer copies a file on an mkfs.fat image, and mtools and fsck.fat judge the image.
# CMAKE, CXX, CXXFLAGS, LDFLAGS and GENERATOR come from the environment (the build under test).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check.sh: $*" >&2; [ -f "$work/log" ] && tail -n 40 "$work/log" >&2; exit 1; }
step() { "$@" >>"$work/log" 2>&1 || fail "failed: $*"; }

mode=${1:-} from=${2:-}
configure=("$CMAKE" -S "$here" -B "$work/build" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_CXX_COMPILER=$CXX" "-DCMAKE_CXX_FLAGS=$CXXFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS")
case $mode in
install)
  step "$CMAKE" --install "$from" --prefix "$work/prefix"
  for f in lib/cmake/tovi/tovi-config.cmake lib/cmake/tovi/tovi-config-version.cmake \
    include/tovi/tovi.h include/tovi/tovi_config.h include/tovi/interfaces/file_if.h; do
    [ -f "$work/prefix/$f" ] || fail "the installed package lacks $f"
  done
  # Each installed header stands on its own: it needs nothing that was not installed with it.
  for h in $(cd "$work/prefix/include/tovi" && find . -name '*.h'); do
    "$CXX" -std=c++20 -funsigned-char -Wall -Wextra -Werror -fsyntax-only \
      -I "$work/prefix/include/tovi" -x c++ - <<<"#include \"$h\"" >>"$work/log" 2>&1 ||
      fail "the installed header ${h#./} does not compile on its own"
  done
  step "${configure[@]}" "-DCMAKE_PREFIX_PATH=$work/prefix"
  ;;
subdirectory)
  step "${configure[@]}" "-DTOVI_SOURCE=$from"
  ;;
*)
  fail "usage: check.sh install BUILD | check.sh subdirectory SOURCE"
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

# The consumer's own refusals reach its exit status.
"$prog" "$work/missing.img" /IN.TXT /X.TXT >>"$work/log" 2>&1 && fail "a missing image was accepted"
"$prog" "$img" /NONE.TXT /X.TXT >>"$work/log" 2>&1 && fail "a missing file was copied"
exit 0
