#!/usr/bin/env bash
# Checks of the programs themselves, run by ctest:
#   check.sh options PROGRAM         --help: usage on standard output, exit 0; an unknown option:
#                                    usage on standard error, exit 2
#   check.sh no-test-selected TEST   a test program whose filter selects nothing fails
#   check.sh same-list TEST VAR=VAL  the program lists the same tests with VAR set (ctest lists
#                                    the tests once and runs each by name later)
set -uo pipefail
fail() { echo "check.sh: $*" >&2; exit 1; }
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
run() { timeout 20 "$@" </dev/null >"$out" 2>"$err"; }

case ${1:-} in
options)
  prog=$2
  run "$prog" --help; rc=$?
  [ $rc -eq 0 ] || fail "$prog --help: exit $rc, expected 0"
  grep -qi '^usage:' "$out" || fail "$prog --help: no 'usage:' line on standard output"
  run "$prog" --no-such-option; rc=$?
  [ $rc -eq 2 ] || fail "$prog --no-such-option: exit $rc, expected 2"
  grep -qi 'usage:' "$err" || fail "$prog --no-such-option: no usage on standard error"
  ;;
no-test-selected)
  prog=$2
  run "$prog" --gtest_filter=NoSuchSuite.NoSuchTest; rc=$?
  [ $rc -ne 0 ] || fail "$prog: a filter that selects no test passes"
  grep -q 'no test matches' "$err" || fail "$prog: no message naming the empty selection"
  ;;
same-list)
  prog=$2 setting=$3
  names() { sed 's/  #.*//' "$out"; } # the names without the parameters' descriptions
  run "$prog" --gtest_list_tests || fail "$prog --gtest_list_tests failed"
  plain=$(names)
  run env "$setting" "$prog" --gtest_list_tests || fail "$setting $prog --gtest_list_tests failed"
  [ "$plain" = "$(names)" ] || fail "$prog lists other tests with $setting:
$(diff <(echo "$plain") <(names))"
  ;;
*)
  fail "usage: check.sh options PROGRAM | no-test-selected TEST | same-list TEST VAR=VALUE"
  ;;
esac
