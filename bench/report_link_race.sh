#!/usr/bin/env bash
# bench/report_link_race.sh: root's -o through a link that another user
# flips, counted over many runs.
#
# Usage (as root): VARNOCK=build/test/varnock bench/report_link_race.sh [RUNS]
#                  (default 3000)
#
# A directory of uid 65534 holds the report name `out`, a link that a
# process of that user points, as fast as it can, at their own set-user-ID
# file and at a 0600 file of root's, each time a new link renamed onto the
# name. Root runs `varnock -d -o DIR/out` RUNS times. Counted: runs where
# root's file took the report (handed over), runs where a file that took it
# has another file's owner or mode, or a set-ID bit (mixed), and how the runs
# went (to their file, refused). The goal is 0 handed over and 0 mixed. Not
# run by CI.
set -euo pipefail

runs=${1:-3000}
varnock=$(realpath "${VARNOCK:?set VARNOCK to the program to run}")
if [ "$(id -u)" -ne 0 ]; then
  echo "run as root" >&2
  exit 2
fi
work=$(mktemp -d /tmp/varnock-link-race-XXXXXX)
chmod 0755 "$work"
trap 'kill "$flipper" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/t" "$work/home"
printf 'x' > "$work/t/a"
chown 65534:65534 "$work/home"
report=$(cd "$work" && "$varnock" -d t)

setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import os, sys
name, targets = sys.argv[1], sys.argv[2:]
fresh = name + ".new"
while True:
    for target in targets:
        os.symlink(target, fresh)
        os.replace(fresh, name)
' "$work/home/out" own "$work/secret" &
flipper=$!
until [ -L "$work/home/out" ]; do sleep 0.01; done

handed=0 mixed=0 theirs=0 refused=0
for ((i = 0; i < runs; i++)); do
  printf 'old\n' > "$work/home/own"
  chown 65534:65534 "$work/home/own"
  chmod 04755 "$work/home/own"
  printf 'secret\n' > "$work/secret"
  chmod 0600 "$work/secret"
  status=0
  (cd "$work" && "$varnock" -d -o home/out t > /dev/null 2>&1) || status=$?
  [ "$status" -ne 0 ] && refused=$((refused + 1))
  if [ "$(cat "$work/secret")" != secret ]; then
    handed=$((handed + 1))
  fi
  if [ "$(cat "$work/home/own")" = "$report" ]; then
    theirs=$((theirs + 1))
    [ "$(stat -c '%u %a' "$work/home/own")" = "65534 755" ] || mixed=$((mixed + 1))
  fi
  [ "$(stat -c '%u %a' "$work/secret")" = "0 600" ] || mixed=$((mixed + 1))
done
kill "$flipper"
wait "$flipper" 2>/dev/null || true
echo "runs $runs: handed over $handed, mixed $mixed; to their file $theirs, refused $refused"
echo "processors $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
