#!/bin/sh
# create HOME WINEBOOT WINESERVER: a Wine prefix HOME/prefix owned by uid
# 65534, for the permission cases that run as that user when the tests run
# as root (for any other user they run as that user, in its own prefix).
# remove HOME: takes it away again.
set -eu
home=$2
case $1 in
create)
  [ "$(id -u)" = 0 ] || exit 0
  rm -rf "$home"
  mkdir -p "$home"
  chown 65534:65534 "$home"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$home" WINEPREFIX="$home/prefix" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" \
    setarch -R "$3" --init
  setpriv --reuid=65534 --regid=65534 --clear-groups env WINEPREFIX="$home/prefix" "$4" -w
  ;;
remove)
  rm -rf "$home"
  ;;
esac
