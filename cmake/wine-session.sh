#!/bin/sh
# start PREFIX WINE WINESERVER [HOME]: starts the Wine server of PREFIX and
# Wine's own background programs, detached from every test. A server that a
# test's program started itself would hand the test's output pipes on to
# those programs, which keep them open for seconds after the program ended;
# the harness would wait for them on every start.
# stop PREFIX WINESERVER: ends that server and its programs.
# As root with a HOME, both run as uid 65534 (the permission cases).
set -eu
as_user() {
  if [ -n "${home:-}" ] && [ "$(id -u)" = 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$home" "$@"
  else
    "$@"
  fi
}
case $1 in
start)
  prefix=$2 wine=$3 server=$4 home=${5:-}
  [ -z "$home" ] || [ "$(id -u)" = 0 ] || exit 0
  export WINEPREFIX="$prefix" WINEDEBUG=-all
  # Answers 2 when a server runs already, which then serves as well.
  as_user "$server" -p300 </dev/null >/dev/null 2>&1 || true
  # Wine with a fixed address layout, as every test starts it (see
  # fixAddressLayoutForWine in tests/e2e/harness.h).
  as_user setarch -R "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  ;;
stop)
  prefix=$2 server=$3 home=${4:-}
  [ -z "$home" ] || [ "$(id -u)" = 0 ] || exit 0
  [ -z "$home" ] || [ -d "$prefix" ] || exit 0
  export WINEPREFIX="$prefix"
  as_user "$server" -k </dev/null >/dev/null 2>&1 || true
  ;;
esac
