#!/usr/bin/env bash
# Instructions per data byte of the firmware's own benchmark (menu 5: 100-byte writes for five
# seconds, then reads back) on the simulated board, by part: the file-system layers, the card
# access (SD protocol and SPI port), the C library's block moves and the rest. The simulator's
# profile (tovi_sim --profile) counts each function's instructions; the parts are told apart by
# the functions' names. Runs on a fresh 64 MiB FAT16 card made by host/run/make-card-image.sh.
#   bench/board-profile.sh [ELF [TOVI_SIM]]   defaults build/target/firmware/tovi.elf, build/host/sim/tovi_sim
set -euo pipefail

case ${1:-} in
-h | --help)
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
-*)
  echo "board-profile.sh: unknown option '$1'" >&2
  exit 2
  ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
elf=${1:-$root/build/target/firmware/tovi.elf}
simulator=${2:-$root/build/host/sim/tovi_sim}
[ -f "$elf" ] || { echo "board-profile.sh: no image $elf (make firmware builds it)" >&2; exit 1; }
[ -x "$simulator" ] || { echo "board-profile.sh: no simulator $simulator (make sim builds it)" >&2; exit 1; }
work=$(mktemp -d /tmp/tovi-board-profile.XXXXXX)
trap 'rm -rf "$work"' EXIT

bash "$root/host/run/make-card-image.sh" "$work/card.img" >/dev/null 2>&1 ||
  { echo "board-profile.sh: could not make the card image" >&2; exit 1; }
printf '5\n' | "$simulator" --image "$work/card.img" --profile 100000 "$elf" >"$work/out" 2>&1 ||
  { cat "$work/out" >&2; exit 1; }

written=$(grep -a 'bytes written in' "$work/out" | awk '{print $1}')
read=$(grep -a 'bytes read in' "$work/out" | awk '{print $1}')
[ -n "$written" ] && [ -n "$read" ] || { echo "board-profile.sh: the benchmark did not finish:" >&2; cat "$work/out" >&2; exit 1; }
grep -a 'bytes written in\|bytes read in' "$work/out" | tr -d '\r'
echo
awk -v bytes=$((written + read)) '
  /instructions by function/ { on = 1; next }
  on && $1 ~ /^[0-9]+$/ {
    n = $1; $1 = ""; $2 = ""; $3 = ""; $4 = ""; $5 = ""; name = $0; sub(/^ +/, "", name)
    part = "the rest (menu, console, clock, interrupts)"
    if (name ~ /^(\(anonymous namespace\)::)?(file_|ioman_|fat_|fs_|dir_|part_|ls_|disc_|ex_|memCpy|memClr|strMatch|rmfile|tovi_init)/)
      part = "file-system layers"
    else if (name ~ /^(\(anonymous namespace\)::)?(if_|sd_)/)
      part = "card access (SD protocol, SPI port)"
    else if (name ~ /^(memmove|memcpy|memset)$/)
      part = "C library block moves"
    else if (name ~ /^\(code without/)
      part = "code without a sized symbol"
    count[part] += n; total += n
  }
  END {
    printf "%-44s %14s %10s\n", "part", "instructions", "per byte"
    n = split("file-system layers|C library block moves|card access (SD protocol, SPI port)|the rest (menu, console, clock, interrupts)|code without a sized symbol", order, "|")
    for (i = 1; i <= n; i++)
      printf "%-44s %14d %10.2f\n", order[i], count[order[i]], count[order[i]] / bytes
    printf "%-44s %14d %10.2f\n", "all", total, total / bytes
    printf "\n(per byte: per byte written plus per byte read back, %d bytes in all)\n", bytes
  }' "$work/out"
