#!/usr/bin/env bash
# Writes a firmware image to the board through OpenOCD (scripts/flash.cfg), as `make flash` does.
#   flash.sh ADAPTER IMAGE    ADAPTER: the adapter's OpenOCD configuration (interface/jlink.cfg)
# OpenOCD's own messages come first; a failed run ends with one line saying what to check.
set -uo pipefail
if [ $# -ne 2 ] || [ "$1" = --help ]; then
  echo "usage: flash.sh ADAPTER IMAGE   (for example: flash.sh interface/jlink.cfg build/target/firmware/tovi.elf)"
  [ "${1:-}" = --help ] && exit 0 || exit 2
fi
adapter=$1 image=$2
here=$(cd "$(dirname "$0")" && pwd)
openocd -f "$adapter" -f "$here/flash.cfg" -c "tovi_flash $image" && exit 0
# Where the adapter configurations lie: OpenOCD's scripts, beside its program.
configs=$(dirname "$(command -v openocd)")/../share/openocd/scripts/interface
[ -d "$configs" ] && configs=$(cd "$configs" && pwd) || configs="OpenOCD's scripts/interface"
echo "make flash: failed: check that the adapter is connected and powered and the board too," \
  "and that OPENOCD_ADAPTER=$adapter names it (the adapter configurations are in $configs," \
  "for example OPENOCD_ADAPTER=interface/ftdi/olimex-arm-usb-ocd-h.cfg)" >&2
exit 1
