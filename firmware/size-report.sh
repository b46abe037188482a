#!/usr/bin/env bash
# Size report of a board image against the chip's budgets; fails (exit 1, the image removed so
# that the next build links and checks again) when a budget is exceeded.
#   size-report.sh [--output FILE] ELF SIZE_TOOL HEAP_BUDGET SVC_STACK_BUDGET OBJECT_DIR...
# With --output the report goes to FILE (and to standard error as well when a budget fails).
# Flash: code, constants and the initial values of the data must fit the 256 KiB at 0x100000.
# RAM: data + zero-initialised data + the heap budget + the IRQ stack + the Supervisor stack
# budget must fit the 16 KiB below Top_Stack. The Supervisor stack budget must hold the deepest
# call path of our own code by the compiler's stack-usage figures (OBJECT_DIR/**/*.ci), with a
# timer interrupt nesting at its deepest point; the C library's frames are not in those figures.
# The real high-water marks are measured on the simulated board (ELF.stack, written by its test).
set -euo pipefail

usage="usage: size-report.sh [--output FILE] ELF SIZE_TOOL HEAP_BUDGET SVC_STACK_BUDGET OBJECT_DIR..."
if [ "${1:-}" = --help ]; then
  echo "$usage"
  sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
output=""
if [ "${1:-}" = --output ]; then
  output=${2:?$usage}
  shift 2
fi
if [ $# -lt 5 ]; then
  echo "$usage" >&2
  exit 2
fi
elf=$1 size_tool=$2 heap_budget=$3 svc_budget=$4
shift 4
objdirs=("$@")

readonly FLASH_BYTES=262144 # 256 KiB at 0x100000
readonly RAM_BYTES=16384    # from 0x200000 up to Top_Stack
readonly IRQ_STACK=96       # three words a level, eight levels
readonly ENTRY_FRAME=20     # r1-r3, r12, lr pushed on the Supervisor stack by the IRQ and SWI entries

sizes=$("$size_tool" -A "$elf") || { echo "size-report.sh: cannot read $elf" >&2; exit 1; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
exec 3>&1 >"$report"
section() { # bytes of an allocated section, 0 when absent
  awk -v s="$1" '$1 == s { print $2; found = 1 } END { if (!found) print 0 }' <<<"$sizes"
}
text=$(section .text)
exidx=$(section .ARM.exidx)
data=$(section .data)
bss=$(section .bss)

# Deepest call paths from the compiler's call graphs: "bytes<TAB>path<TAB>outside calls".
deepest() {
  find "${objdirs[@]}" -name '*.ci' -print0 | xargs -0 cat | awk -v roots="$*" '
    function name(label, title,    n, w) {
      sub(/\\n.*/, "", label); sub(/\(.*/, "", label); n = split(label, w, " ")
      if (n > 0 && w[n] ~ /^[A-Za-z_~{][A-Za-z0-9_:~{}]*$/) return w[n]
      if (match(title, /^_Z[0-9]+/)) return substr(title, RLENGTH + 1, substr(title, 3, RLENGTH - 2) + 0)
      return title
    }
    /^node:/ {
      match($0, /title: "[^"]*"/); t = substr($0, RSTART + 8, RLENGTH - 9)
      match($0, /label: "[^"]*"/); l = substr($0, RSTART + 8, RLENGTH - 9)
      if (!(t in human)) human[t] = name(l, t)
      if (match(l, /\\n[0-9]+ bytes/)) {
        b = substr(l, RSTART + 2, RLENGTH - 8) + 0
        if (!(t in known) || b > bytes[t]) bytes[t] = b
        known[t] = 1
      }
      if (l ~ /dynamic/) dyn[t] = 1
    }
    /^edge:/ {
      match($0, /sourcename: "[^"]*"/); s = substr($0, RSTART + 13, RLENGTH - 14)
      match($0, /targetname: "[^"]*"/); d = substr($0, RSTART + 13, RLENGTH - 14)
      if (!((s, d) in seen)) { seen[s, d] = 1; calls[s] = calls[s] " " d }
    }
    function depth(f,    n, c, i, best, d) {
      if (f in memo) return memo[f]
      if (f in active) { recursive = recursive " " human[f]; return 0 }
      active[f] = 1; best = 0; next_of[f] = ""
      n = split(calls[f], c, " ")
      for (i = 1; i <= n; i++) { d = depth(c[i]); if (next_of[f] == "" || d > best) { best = d; next_of[f] = c[i] } }
      delete active[f]
      memo[f] = bytes[f] + best
      return memo[f]
    }
    END {
      n = split(roots, r, " ")
      for (i = 1; i <= n; i++) {
        root = ""
        for (t in human) if (human[t] == r[i] && (t in known)) root = t
        if (root == "") { printf "0\t%s (no stack figures)\t\n", r[i]; continue }
        total = depth(root); path = ""; outside = ""
        for (f = root; f != ""; f = next_of[f]) {
          if (f in known) path = path (path == "" ? "" : " > ") human[f] " " bytes[f] (f in dyn ? "+dynamic" : "")
          else outside = outside (outside == "" ? "" : ", ") (f == "__indirect_call" ? "an indirect call" : human[f])
        }
        printf "%d\t%s\t%s\n", total, path, outside
      }
      if (recursive != "") printf "-1\trecursion:%s\t\n", recursive
    }'
}

fmt() { printf "%d" "$1"; }

flash=$((text + exidx + data))
ram=$((data + bss + heap_budget + IRQ_STACK + svc_budget))
echo "$(basename "$elf"): sizes text $(fmt "$text"), data $(fmt "$data"), bss $(fmt "$bss") bytes"
printf '  flash %s of %s bytes (code and constants %s, initial values of the data %s), %s spare\n' \
  "$(fmt $flash)" "$(fmt $FLASH_BYTES)" "$(fmt $((text + exidx)))" "$(fmt "$data")" "$(fmt $((FLASH_BYTES - flash)))"
# Code that runs from RAM (section .ramfunc, inside the data), from the image's symbols.
nm_tool=${size_tool%size}nm
if [ "$nm_tool" != "$size_tool" ] && command -v "$nm_tool" >/dev/null; then
  bounds=$("$nm_tool" "$elf" 2>/dev/null | awk '$3 == "__ramfunc_start" { s = $1 } $3 == "__ramfunc_end" { e = $1 } END { if (s != "" && e != "") print s, e }')
  ramcode=
  [ -n "$bounds" ] && ramcode=$((16#${bounds#* } - 16#${bounds% *}))
  [ -n "$ramcode" ] && printf '  code run from RAM (.ramfunc, copied with the data): %s bytes\n' "$(fmt "$ramcode")"
fi
printf '  RAM below Top_Stack: data %s + bss %s + heap budget %s + IRQ stack %s + Supervisor stack budget %s = %s of %s bytes, %s spare\n' \
  "$(fmt "$data")" "$(fmt "$bss")" "$(fmt "$heap_budget")" "$IRQ_STACK" "$(fmt "$svc_budget")" "$(fmt $ram)" \
  "$(fmt $RAM_BYTES)" "$(fmt $((RAM_BYTES - ram)))"

failed=0
if [ $flash -gt $FLASH_BYTES ]; then
  echo "size-report.sh: $elf: flash budget exceeded: .text $text + .ARM.exidx $exidx + .data $data = $flash bytes > $FLASH_BYTES" >&2
  failed=1
fi
if [ $ram -gt $RAM_BYTES ]; then
  echo "size-report.sh: $elf: RAM budget exceeded: .data $data + .bss $bss + heap $heap_budget + IRQ stack $IRQ_STACK + Supervisor stack $svc_budget = $ram bytes > $RAM_BYTES below Top_Stack (by $((ram - RAM_BYTES)))" >&2
  failed=1
fi

echo "  Supervisor stack, deepest paths of our own code by -fstack-usage (the C library's frames not counted):"
main_bytes=0 irq_bytes=0
while IFS=$'\t' read -r bytes path outside; do
  if [ "$bytes" = -1 ]; then
    echo "    $path: the figures are a lower bound"
    continue
  fi
  case $path in
  systime_isr* | SWI_Handler_User*) bytes=$((bytes + ENTRY_FRAME)) path="entry $ENTRY_FRAME > $path" ;;
  esac
  case $path in
  main*) main_bytes=$bytes ;;
  *systime_isr*) irq_bytes=$bytes ;;
  esac
  echo "    $(fmt "$bytes") bytes: $path${outside:+; then into $outside}"
done < <(deepest main systime_isr SWI_Handler_User)
worst=$((main_bytes + irq_bytes)) # a tick may come at the deepest point of main's path
echo "    main's deepest path with a tick on top: $(fmt $worst) of the $(fmt "$svc_budget") budgeted bytes"
if [ "$worst" -gt "$svc_budget" ]; then
  echo "size-report.sh: $elf: Supervisor stack budget exceeded: deepest path $worst bytes > $svc_budget" >&2
  failed=1
fi

exec >&3
if [ -n "$output" ]; then
  cp "$report" "$output"
else
  cat "$report"
fi
if [ $failed -ne 0 ]; then
  [ -n "$output" ] && cat "$report" >&2
  rm -f "$elf" "$output" # the next build links again and checks again
  exit 1
fi
