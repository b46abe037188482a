#!/usr/bin/env bash
# Instructions per byte of the library's file calls for workload A (1,000,000 bytes written in
# 100-byte file_write calls, then read back in 100-byte file_read calls) on every layout,
# counted by callgrind inside file_write and file_read with the card's own calls (if_readBuf,
# if_writeBuf, a card in memory) left out. Needs the Release build of the bench preset.
#   bench/bench-cpu.sh [BUILD_DIR]     default build/bench
set -euo pipefail

case ${1:-} in
-h | --help)
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
-*)
  echo "bench-cpu.sh: unknown option '$1'" >&2
  exit 2
  ;;
esac

build=${1:-build/bench}
prog=$build/bench/tovi_cpu_workload
[ -x "$prog" ] || { echo "bench-cpu.sh: no $prog (make bench-cpu builds it)" >&2; exit 1; }
work=$(mktemp -d /tmp/tovi-bench-cpu.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Collection toggles on entering and leaving each named function, so it is on inside file_write
# (or file_read) and off inside the card's calls made from there. The card's calls made outside
# (mount, unmount) switch it on instead: their inclusive cost is what is taken off the total.
count() { # count LAYOUT PHASE -> instructions
  local layout=$1 phase=$2 entry
  [ "$phase" = write ] && entry='file_write(*' || entry='file_read(*'
  local out=$work/$layout.$phase.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect="$entry" --toggle-collect='if_readBuf(*' --toggle-collect='if_writeBuf(*' \
    "$prog" "$layout" "$phase" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
  callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /if_readBuf\(|if_writeBuf\(/ { gsub(",", "", $1); card += $1 }
    END { printf "%d\n", total - card }'
}

bytes=1000000
printf 'Instructions per byte inside file_write / file_read, card excluded (callgrind, this PC,\n'
printf 'x86-64 -O2 Release build), workload A: %d bytes in 100-byte calls.\n\n' $bytes
printf '%-12s %14s %14s\n' layout write read
for layout in $("$prog" --help | sed -n 's/^Layouts: //p'); do
  w=$(count "$layout" write)
  r=$(count "$layout" read)
  # The read run writes the file first, outside the counted calls.
  awk -v l="$layout" -v w="$w" -v r="$r" -v b=$bytes 'BEGIN { printf "%-12s %14.2f %14.2f\n", l, w / b, r / b }'
done
