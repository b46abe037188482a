#!/usr/bin/env bash
# The flashing script on OpenOCD's dummy adapter, run by ctest:
#   flash_check.sh SCRIPT IMAGE           the script runs every step in check mode without a fault
#   flash_check.sh broken SCRIPT IMAGE    and the check has teeth: broken copies of the script
#                                         (and a damaged image) each fail it
#   flash_check.sh hint FLASH.SH IMAGE    a run that cannot reach an adapter fails and ends with
#                                         the line saying what to check
set -uo pipefail
fail() { echo "flash_check.sh: $*" >&2; exit 1; }
command -v openocd >/dev/null || fail "openocd is missing (scripts/install-deps.sh flash installs it)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check SCRIPT IMAGE: 0 when the check run passes; its output in $work/log.
check() {
  # No servers: runs side by side would contend for their ports.
  timeout 120 openocd -c "gdb_port disabled; telnet_port disabled; tcl_port disabled" \
    -f interface/dummy.cfg -c "set TOVI_FLASH_CHECK 1" -f "$1" \
    -c "tovi_flash $2" >"$work/log" 2>&1 && grep -q 'check run done' "$work/log"
}

if [ "${1:-}" = hint ]; then
  # An adapter configuration that cannot exist: no real adapter is ever touched.
  bash "$2" interface/tovi-no-such-adapter.cfg "$3" >"$work/log" 2>&1 && fail "a run without an adapter passed"
  last=$(tail -n 1 "$work/log")
  case $last in
  "make flash: failed: check that the adapter is connected"*"OPENOCD_ADAPTER=interface/tovi-no-such-adapter.cfg"*) ;;
  *) cat "$work/log" >&2; fail "the last line does not say what to check: $last" ;;
  esac
  exit 0
fi

if [ "${1:-}" != broken ]; then
  script=$1 image=$2
  [ -f "$image" ] || fail "$image: no image (make firmware builds it)"
  check "$script" "$image" || { cat "$work/log" >&2; fail "the check run of $script failed"; }
  grep 'tovi_flash:' "$work/log"
  exit 0
fi

script=$2 image=$3
[ -f "$image" ] || fail "$image: no image (make firmware builds it)"
check "$script" "$image" || fail "the unbroken script fails already"
# name|sed expression: each must change the script, and the changed script must fail.
mutants=(
  "unknown subcommand|s/at91sam7 gpnvm 2 set/at91sam7 gpnv 2 set/"
  "wrong arguments|s/at91sam7 gpnvm 2 set/at91sam7 gpnvm set/"
  "unknown command|s/tovi_step verify_image/tovi_step verify_imag/"
  "missing target configuration|s/at91sam7x256.cfg/at91sam7x265.cfg/"
  "unbalanced braces|0,/^}\$/s/^}\$//"
  "misspelt variable|s/adapter speed \$TOVI_FAST_KHZ/adapter speed \$TOVI_FAST_HZ/"
)
status=0
for m in "${mutants[@]}"; do
  name=${m%%|*} expr=${m#*|}
  sed "$expr" "$script" >"$work/broken.cfg"
  if cmp -s "$script" "$work/broken.cfg"; then
    echo "mutant '$name' does not change $script: its pattern is stale" >&2; status=1; continue
  fi
  if check "$work/broken.cfg" "$image"; then
    echo "mutant '$name' passes the check" >&2; status=1
  else
    echo "mutant '$name' fails the check: $(grep 'Error' "$work/log" | tail -1 | sed 's/^.*Error: //')"
  fi
done
head -c 64 "$image" >"$work/damaged.elf" # the ELF header, the program headers cut short
if check "$script" "$work/damaged.elf"; then
  echo "a damaged image passes the check" >&2; status=1
else
  echo "a damaged image fails the check: $(grep 'Error' "$work/log" | tail -1 | sed 's/^.*Error: //')"
fi
exit $status
