#!/usr/bin/env bash
# Code size of the library's objects for the board, Thumb and ARM (arm-none-eabi-g++ -Os
# -mcpu=arm7tdmi, the library's own flags otherwise), and the RAM of its records (the aggregate
# ToviFileSystem and the handles a program keeps beside it), as the target compiler lays them out.
#   scripts/lib-size.sh            the table
#   scripts/lib-size.sh --brief    the totals only
set -euo pipefail

brief=0
case ${1:-} in
"") ;;
--brief) brief=1 ;;
-h | --help)
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
*)
  echo "lib-size.sh: unknown option '$1'" >&2
  echo "usage: scripts/lib-size.sh [--brief]" >&2
  exit 2
  ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=arm-none-eabi-g++
command -v $cxx >/dev/null || { echo "lib-size.sh: $cxx not found (make firmware installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/tovi-lib-size.XXXXXX)
trap 'rm -rf "$work"' EXIT
flags=(-std=c++20 -Os -mcpu=arm7tdmi -mfloat-abi=soft -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -ffunction-sections -fdata-sections -funsigned-char -I"$root/lib/inc" -I"$root/firmware/common")

# The file-system layers, then the card access below them (protocol, block device, SPI port,
# diagnostic printer).
fs_sources=$(cd "$root" && ls lib/src/*.cpp)
card_sources=$(cd "$root" && ls lib/src/interfaces/{sd,sd_blockdev,at91_spi,tovi_dbg_printf_arm}.cpp 2>/dev/null)

bytes() { # bytes OBJECT -> text+data of the object
  arm-none-eabi-size -A "$1" | awk '$1 ~ /^\.(text|rodata|data)/ { n += $2 } END { print n + 0 }'
}

declare -A thumb arm
for src in $fs_sources $card_sources; do
  o=$work/$(basename "$src" .cpp)
  $cxx "${flags[@]}" -mthumb -c "$root/$src" -o "$o.thumb.o"
  $cxx "${flags[@]}" -marm -c "$root/$src" -o "$o.arm.o"
  thumb[$src]=$(bytes "$o.thumb.o")
  arm[$src]=$(bytes "$o.arm.o")
done

sum() { local t=0 s; for s in $2; do t=$((t + $(eval echo "\${$1[\$s]}"))); done; echo $t; }
fs_thumb=$(sum thumb "$fs_sources") fs_arm=$(sum arm "$fs_sources")
card_thumb=$(sum thumb "$card_sources") card_arm=$(sum arm "$card_sources")

# Record sizes from the target compiler: each becomes an object of that many bytes.
cat >"$work/records.cpp" <<'CPP'
#include "ls.h"
#include "tovi.h"
char size_ToviFileSystem[sizeof(ToviFileSystem)];
char size_IOManager[sizeof(IOManager)];
char size_FileSystem[sizeof(FileSystem)];
char size_File[sizeof(File)];
char size_DirList[sizeof(DirList)];
char size_FileHeldSector[sizeof(FileHeldSector)];
char size_ClusterChain[sizeof(ClusterChain)];
CPP
$cxx "${flags[@]}" -mthumb -c "$work/records.cpp" -o "$work/records.o"
records=$(arm-none-eabi-nm -S --size-sort "$work/records.o" | while read -r _ size _ name; do echo "${name#size_} $((16#$size))"; done)

if [ $brief = 1 ]; then
  echo "file-system layers: Thumb $fs_thumb, ARM $fs_arm bytes; card access: Thumb $card_thumb, ARM $card_arm bytes"
  echo "$records" | awk '$1 == "ToviFileSystem" { print "RAM: ToviFileSystem " $2 " bytes" }'
  exit 0
fi

echo "Library code for the AT91SAM7X256 (arm-none-eabi-g++ -Os -mcpu=arm7tdmi), bytes of"
echo "code, constants and initial data per object:"
echo
printf '  %-44s %8s %8s\n' object Thumb ARM
for src in $fs_sources; do printf '  %-44s %8d %8d\n' "$src" "${thumb[$src]}" "${arm[$src]}"; done
printf '  %-44s %8d %8d\n' "file-system layers" "$fs_thumb" "$fs_arm"
for src in $card_sources; do printf '  %-44s %8d %8d\n' "$src" "${thumb[$src]}" "${arm[$src]}"; done
printf '  %-44s %8d %8d\n' "card access" "$card_thumb" "$card_arm"
printf '  %-44s %8d %8d\n' "whole library" $((fs_thumb + card_thumb)) $((fs_arm + card_arm))
echo
echo "RAM of the records (bytes):"
echo "$records" | sort -k2 -n -r | awk '{ printf "  %-44s %8d\n", $1, $2 }'
