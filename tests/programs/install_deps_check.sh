#!/usr/bin/env bash
# scripts/install-deps.sh on a made-up machine, run by ctest:
#   install_deps_check.sh SCRIPT CASE
# The machine lacks openocd (group flash); id, sudo and apt-get are stand-ins that note their
# calls. CASE: root, sudo, sudo-password (no terminal to type it), no-sudo, no-apt, no-install.
set -uo pipefail
script=$1 case=$2
fail() { echo "install_deps_check.sh: $case: $*" >&2; cat "$work/out" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
for tool in bash sed sort head tail mktemp rm cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

uid=1000
case $case in root | no-apt) uid=0 ;; esac
printf '#!/bin/bash\necho %s\n' "$uid" >"$bin/id"
[ "$case" = no-apt ] || printf '#!/bin/bash\necho "apt-get $*" >>%s/calls\n' "$work" >"$bin/apt-get"
case $case in
sudo) printf '#!/bin/bash\n[ "$1" = -n ] && shift\n[ "$1" = true ] && exit 0\necho "sudo" >>%s/calls\nexec "$@"\n' "$work" >"$bin/sudo" ;;
sudo-password) printf '#!/bin/bash\necho "sudo $*" >>%s/calls\nexit 1\n' "$work" >"$bin/sudo" ;;
esac
chmod +x "$bin"/*

PATH=$bin TOVI_NO_INSTALL=$([ "$case" = no-install ] && echo 1 || echo 0) "$bin/bash" "$script" flash \
  </dev/null >"$work/out" 2>&1
rc=$?
calls=$(cat "$work/calls" 2>/dev/null)

by_hand() { # the refusal: non-zero, why, and the package list
  [ $rc -ne 0 ] || fail "exit 0 without installing"
  grep -q "$1" "$work/out" || fail "no message '$1'"
  grep -q '^  openocd$' "$work/out" || fail "the packages to install by hand are not listed"
  case $calls in *apt-get*) fail "apt-get ran: $calls" ;; esac
}
case $case in
root)
  [ $rc -eq 0 ] || fail "exit $rc"
  [ "$calls" = "$(printf 'apt-get update -q\napt-get install -y -q --no-install-recommends openocd')" ] ||
    fail "apt-get was not run directly: $calls"
  ;;
sudo)
  [ $rc -eq 0 ] || fail "exit $rc"
  [ "$calls" = "$(printf 'sudo\napt-get update -q\nsudo\napt-get install -y -q --no-install-recommends openocd')" ] ||
    fail "apt-get was not run through sudo: $calls"
  ;;
sudo-password) by_hand "sudo wants a password" ;;
no-sudo) by_hand "not root, and sudo is missing" ;;
no-apt) by_hand "apt-get is missing" ;;
no-install)
  [ $rc -eq 0 ] || fail "exit $rc"
  [ -z "$calls" ] || fail "something ran: $calls"
  grep -q 'TOVI_NO_INSTALL=1.*openocd' "$work/out" || fail "what seems missing is not named"
  ;;
*) fail "unknown case" ;;
esac
exit 0
