#!/usr/bin/env bash
# bench/unpack.sh: the cost of --unpack against `bsdtar -xOf ARCHIVE > /dev/null`
# (Debian's libarchive-tools) on one core, and its speed-up across archives on
# every core.
#
# Usage: bench/unpack.sh [ROUNDS]        (ROUNDS >= 3, default 7)
#
#   VARNOCK   the program timed (default build/release/varnock, built when missing)
#   BASE      an earlier build of it, timed beside it in every round (optional;
#             shown as "base", VARNOCK as "varnock")
#   FIXTURES  where the archives are made and kept (default bench/fixtures/unpack;
#             delete it to make them again)
#   CORE      the processor of the one-core rows (default 5)
#   FORMATS   the one-core rows (default "tar.gz tar.zst zip")
#   PARTS     "one" (one core) and/or "across" (default both)
#
# The archives are made from real content with Debian's tools: the files of
# /usr/share/{doc,man,locale,perl,vim,i18n} and the first 150 shared libraries
# of /usr/lib/x86_64-linux-gnu (about 700 MB; most of /usr/share/doc and man
# is gzip'd, as it is on any Debian system), as one tar.gz (gzip -6), tar.zst
# (zstd -3) and zip (zip -6); and, for the rows across archives, the same
# files but the two largest dealt out by size in turn to 30 archives (10 tar.gz,
# 10 tar.zst, 10 zip) of a directory.
#
# Every round runs each command once, one after the other (after one untimed
# round that caches the archives), pinned to CORE in the one-core rows. Each
# row gives the median wall time and the median CPU time (user + system, the
# steadier of the two on a loaded machine), the ratio of its medians to the
# row's first command, and that ratio's spread over the rounds (the lowest
# and highest within one round). Hold the bench lock while it runs:
#   flock /tmp/varnock-bench.lock bench/unpack.sh
set -euo pipefail

ROUNDS=${1:-7}
if (( ROUNDS < 3 )); then echo "bench/unpack.sh: ROUNDS must be at least 3" >&2; exit 2; fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VARNOCK=${VARNOCK:-$ROOT/build/release/varnock}
BASE=${BASE:-}
FIXTURES=${FIXTURES:-$ROOT/bench/fixtures/unpack}
CORE=${CORE:-5}
FORMATS=${FORMATS:-tar.gz tar.zst zip}
PARTS=${PARTS:-one across}

for tool in bsdtar gzip zstd zip taskset /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "bench/unpack.sh: $tool is missing" >&2; exit 1; }
done
if [[ ! -x $VARNOCK ]]; then
  cmake --preset release > /dev/null && cmake --build "$ROOT/build/release" -j 4 > /dev/null
fi

make_fixtures() {
  [[ -f $FIXTURES/done ]] && return
  rm -rf "$FIXTURES/across"
  mkdir -p "$FIXTURES/across"
  {
    find /usr/share/doc /usr/share/man /usr/share/locale /usr/share/perl /usr/share/vim \
      /usr/share/i18n -type f 2> /dev/null | sort
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | sort | awk 'NR <= 150'
  } > "$FIXTURES/list"
  tar -cf "$FIXTURES/content.tar" -T "$FIXTURES/list" 2> /dev/null || true
  gzip -6 -c "$FIXTURES/content.tar" > "$FIXTURES/content.tar.gz"
  zstd -q -3 -T4 -f "$FIXTURES/content.tar" -o "$FIXTURES/content.tar.zst"
  rm -f "$FIXTURES/content.zip"
  zip -q -6 -@ "$FIXTURES/content.zip" < "$FIXTURES/list" 2> /dev/null || true
  rm "$FIXTURES/content.tar"
  # Files of up to 16 MB (not the two LLVM libraries, 110 MB each), by size,
  # dealt out in turn: archives of about the same size.
  xargs -d '\n' stat -c '%s %n' < "$FIXTURES/list" | sort -n |
    awk '$1 <= 16000000 { sub(/^[0-9]+ /, ""); print }' > "$FIXTURES/across.list"
  split -n r/30 -d "$FIXTURES/across.list" "$FIXTURES/across/part"
  local i=0 part
  for part in "$FIXTURES"/across/part*; do
    case $(( i % 3 )) in
      0) tar -czf "$part.tar.gz" -T "$part" 2> /dev/null || true ;;
      1) tar --zstd -cf "$part.tar.zst" -T "$part" 2> /dev/null || true ;;
      2) zip -q -6 -@ "$part.zip" < "$part" 2> /dev/null || true ;;
    esac
    rm "$part"
    i=$(( i + 1 ))
  done
  touch "$FIXTURES/done"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Runs a command ($2...) once and appends "wall cpu" to the file $1.
timed() {
  local into=$1; shift
  /usr/bin/time -f '%e %U %S' -o "$into.one" "$@" > /dev/null 2>&1 || true
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$into.one" >> "$into"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One row group: $1 its title, then the commands (each one string), the first
# the stick the others are divided by.
group() {
  local title=$1; shift
  local commands=("$@") n=$# work i round
  work=$(mktemp -d)
  printf '\n%s (load %s, %d rounds)\n' "$title" "$(load)" "$ROUNDS"
  for (( i = 0; i < n; i++ )); do eval "${commands[i]}" > /dev/null 2>&1 || true; done
  for (( round = 0; round < ROUNDS; round++ )); do
    for (( i = 0; i < n; i++ )); do timed "$work/$i" bash -c "${commands[i]}"; done
  done
  printf '%-50s %8s %8s %7s %7s %13s\n' command wall cpu wall/1 cpu/1 "spread (cpu)"
  local wall0 cpu0 wall cpu
  wall0=$(cut -d' ' -f1 "$work/0" | median)
  cpu0=$(cut -d' ' -f2 "$work/0" | median)
  for (( i = 0; i < n; i++ )); do
    wall=$(cut -d' ' -f1 "$work/$i" | median)
    cpu=$(cut -d' ' -f2 "$work/$i" | median)
    local spread
    spread=$(paste -d' ' "$work/0" "$work/$i" |
      awk '{ r = $4 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
           END { printf "%.2f-%.2f", lo, hi }')
    local shown=${commands[i]//$FIXTURES\//}
    shown=${shown//$VARNOCK/varnock}
    [[ -n $BASE ]] && shown=${shown//$BASE/base}
    printf '%-50s %8.2f %8.2f %7.2f %7.2f %13s\n' "${shown:0:50}" "$wall" "$cpu" \
      "$(awk -v a="$wall" -v b="$wall0" 'BEGIN { print a / b }')" \
      "$(awk -v a="$cpu" -v b="$cpu0" 'BEGIN { print a / b }')" "$spread"
  done
  rm -rf "$work"
}

make_fixtures
echo "bench/unpack.sh: $(nproc) processors; varnock $VARNOCK${BASE:+, beside $BASE}"

if [[ " $PARTS " == *" one "* ]]; then
  for format in $FORMATS; do
    archive=$FIXTURES/content.$format
    rows=("taskset -c $CORE bsdtar -xOf $archive")
    [[ -n $BASE ]] && rows+=("taskset -c $CORE $BASE --unpack -d -j 1 $archive")
    rows+=("taskset -c $CORE $VARNOCK --unpack -d -j 1 $archive")
    group "one core: $(basename "$archive") ($(du -m "$archive" | cut -f1) MB)" "${rows[@]}"
  done
fi

if [[ " $PARTS " == *" across "* ]]; then
  tree=$FIXTURES/across
  group "across $(ls "$tree" | wc -l) archives, $(nproc) processors" \
    "$VARNOCK --unpack -d -j 1 $tree" \
    "$VARNOCK --unpack -d $tree" \
    "ls $tree/* | xargs -P $(nproc) -n 1 bsdtar -xOf"
fi
echo
echo "load at the end: $(load)"
