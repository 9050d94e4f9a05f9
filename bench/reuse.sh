#!/usr/bin/env bash
# bench/reuse.sh: what a --reuse run over an unchanged tree costs beside a
# full run, cached and with the page cache dropped.
#
# Usage: VARNOCK=build/bench/varnock TREE=DIR [BEFORE=old/varnock] \
#          bench/reuse.sh [ROUNDS] [COLD_ROUNDS]     (default 9 and 7, each >= 5)
#
# TREE is the reference tree (mktree.py of the measuring sticks: 100,000
# files). Its files must have been left alone for more than ten minutes, or
# the earlier report calls their times unsettled and --reuse reads them all
# again; the script refuses a tree changed since. It writes the earlier
# report of each program once, checks that a --reuse run gives the bytes of
# the full run, then runs each group ROUNDS times interleaved (after one
# untimed round): a full run, the --reuse run of this build and, with
# BEFORE, that of the earlier build. The cold group drops the page cache
# (sync; echo 3 > /proc/sys/vm/drop_caches, as root) before every run, the
# earlier report's pages included. Each line shows the median wall time, its
# fastest and slowest, the median of the per-round ratios to the group's
# first command with their spread, and the median processor time (user +
# system). Goals: --reuse at most 0.5 x the full run cached, 0.1 x cold.
# Not run by CI; the load is printed with every group.
set -euo pipefail

rounds=${1:-9}
coldRounds=${2:-7}
if [ "$rounds" -lt 5 ] || [ "$coldRounds" -lt 5 ]; then
  echo "at least 5 rounds" >&2
  exit 2
fi
varnock=$(realpath "${VARNOCK:?set VARNOCK to the program to time}")
tree=$(realpath "${TREE:?set TREE to the reference tree}")
before=${BEFORE:+$(realpath "$BEFORE")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

newest=$(find "$tree" -printf '%C@\n' | sort -g | tail -1)
if awk -v newest="$newest" -v now="$(date +%s)" 'BEGIN { exit !(now - newest < 660) }'; then
  echo "$tree changed less than eleven minutes ago: its records would not be settled" >&2
  exit 2
fi

# The earlier report of each program, and the check that --reuse changes no byte.
"$varnock" -r --json -o "$work/old.jsonl" "$tree"
"$varnock" -r --json --reuse "$work/old.jsonl" -o "$work/check.jsonl" "$tree"
cmp "$work/old.jsonl" "$work/check.jsonl"
"$varnock" -r -d -o "$work/full.txt" "$tree"
"$varnock" -r -d --reuse "$work/old.jsonl" -o "$work/check.txt" "$tree"
cmp "$work/full.txt" "$work/check.txt"
if [ -n "$before" ]; then
  "$before" -r --json -o "$work/before.jsonl" "$tree"
fi

dropCaches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# "WALL CPU" of one run, in seconds (to the millisecond: these runs take
# a tenth of a second).
timeOnce() {
  local TIMEFORMAT='%3R %3U %3S' times
  times=$({ time bash -c "$1" >/dev/null 2>&1; } 2>&1) || true
  awk '{ printf "%.4f %.4f\n", $1, $2 + $3 }' <<<"$times"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# group TITLE COLD ROUNDS NAME1 CMD1 NAME2 CMD2 ...
group() {
  local title=$1 cold=$2 count=$3
  shift 3
  local names=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  local n=${#names[@]} round i wall cpu
  local -a walls cpus ratios
  for ((i = 0; i < n; i++)); do
    walls[i]="" cpus[i]="" ratios[i]=""
    bash -c "${commands[i]}" >/dev/null 2>&1 || true
  done
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  for ((round = 0; round < count; round++)); do
    local firstWall=""
    for ((i = 0; i < n; i++)); do
      [ "$cold" = cold ] && dropCaches
      read -r wall cpu < <(timeOnce "${commands[i]}")
      walls[i]+="$wall " cpus[i]+="$cpu "
      [ -z "$firstWall" ] && firstWall=$wall
      ratios[i]+="$(awk -v a="$wall" -v b="$firstWall" 'BEGIN { print a / b }') "
    done
  done
  echo
  echo "== $title ($count rounds; load at start: $load, at end: $(cut -d' ' -f1-3 /proc/loadavg))"
  for ((i = 0; i < n; i++)); do
    local values ratioValues
    values=$(tr ' ' '\n' <<<"${walls[i]}" | grep .)
    ratioValues=$(tr ' ' '\n' <<<"${ratios[i]}" | grep .)
    printf '  %-14s wall %6.3f s (%.3f-%.3f)  x%5.3f (%.3f-%.3f)  cpu %6.3f s\n' "${names[i]}" \
      "$(median <<<"$values")" "$(sort -g <<<"$values" | head -1)" \
      "$(sort -g <<<"$values" | tail -1)" "$(median <<<"$ratioValues")" \
      "$(sort -g <<<"$ratioValues" | head -1)" "$(sort -g <<<"$ratioValues" | tail -1)" \
      "$(tr ' ' '\n' <<<"${cpus[i]}" | grep . | median)"
  done
}

echo "reuse benchmark: $(nproc) processors, tree $tree"
full="'$varnock' -r --json -o '$work/out.jsonl' '$tree'"
reuse="'$varnock' -r --json --reuse '$work/old.jsonl' -o '$work/out.jsonl' '$tree'"
fullText="'$varnock' -r -d -o '$work/out.txt' '$tree'"
reuseText="'$varnock' -r -d --reuse '$work/old.jsonl' -o '$work/out.txt' '$tree'"
if [ -n "$before" ]; then
  reuseBefore="'$before' -r --json --reuse '$work/before.jsonl' -o '$work/out.jsonl' '$tree'"
  group "--json, cached" warm "$rounds" "full" "$full" "--reuse" "$reuse" "--reuse before" "$reuseBefore"
  group "-d, cached" warm "$rounds" "full" "$fullText" "--reuse" "$reuseText" \
    "--reuse before" "'$before' -r -d --reuse '$work/before.jsonl' -o '$work/out.txt' '$tree'"
  group "--json, page cache dropped" cold "$coldRounds" "full" "$full" "--reuse" "$reuse" \
    "--reuse before" "$reuseBefore"
else
  group "--json, cached" warm "$rounds" "full" "$full" "--reuse" "$reuse"
  group "-d, cached" warm "$rounds" "full" "$fullText" "--reuse" "$reuseText"
  group "--json, page cache dropped" cold "$coldRounds" "full" "$full" "--reuse" "$reuse"
fi
