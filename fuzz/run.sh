#!/usr/bin/env bash
# Runs one fuzz target.
#   run.sh replay BINARY NAME    every input of fuzz/corpus/NAME once (the regression run)
#   run.sh short  BINARY NAME    a short search from that corpus with a fixed seed, nothing kept
#                                (FUZZ_RUNS executions in all, the corpus included; default 1500)
#   run.sh long   BINARY NAME    a long search: FUZZ_SECONDS (default 600), FUZZ_JOBS parallel
#                                processes (default 2); new inputs are kept in the build folder,
#                                failing ones in its findings/NAME folder
set -euo pipefail
mode=${1:-} bin=${2:-} name=${3:-}
if [ -z "$name" ] || [ ! -x "$bin" ]; then
    sed -n '2,9p' "$0" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus/$name
[ -d "$corpus" ] || { echo "run.sh: no corpus folder $corpus" >&2; exit 2; }
opts=(-timeout=10 -rss_limit_mb=2048 -max_len=4096 -detect_leaks=0)

case $mode in
replay)
    mapfile -t inputs < <(find "$corpus" -type f | sort)
    [ ${#inputs[@]} -gt 0 ] || { echo "run.sh: $corpus is empty" >&2; exit 1; }
    exec "$bin" "${opts[@]}" "${inputs[@]}"
    ;;
short)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    "$bin" "${opts[@]}" -seed=1 -runs="${FUZZ_RUNS:-1500}" -artifact_prefix="$work/" "$work" "$corpus"
    ;;
long)
    out=$(dirname "$bin")
    mkdir -p "$out/corpus/$name" "$out/findings/$name"
    "$bin" "${opts[@]}" -fork="${FUZZ_JOBS:-2}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="${FUZZ_SECONDS:-600}" -print_final_stats=1 \
        -artifact_prefix="$out/findings/$name/" "$out/corpus/$name" "$corpus"
    ;;
*)
    sed -n '2,9p' "$0" >&2
    exit 2
    ;;
esac
