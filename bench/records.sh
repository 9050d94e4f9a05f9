#!/usr/bin/env bash
# bench/records.sh: what the JSON records cost beside the text report, and
# (with BEFORE) what a text run costs against an earlier build.
#
# Usage: VARNOCK=build/bench/varnock TREE=DIR FILE=BIG [BEFORE=old/varnock] \
#          bench/records.sh [ROUNDS]            (ROUNDS >= 5, default 9)
#
# TREE is the reference tree (mktree.py of the measuring sticks: 100,000
# files), FILE a large file (1 GiB of random bytes). Every command of a group
# runs once untimed, then the group runs ROUNDS times interleaved; each line
# shows the median wall time, the fastest and slowest run, and the ratio of
# the command's median to the group's first. Goals: --json at most 1.05 x the
# bare text report (-d), which is the same work without the records; a text
# run of this build at most 1.00 x BEFORE's (within the spread). Besides the
# wall time each line gives the median processor time (user + system, all
# threads), which moves far less with the load of a shared machine. Not run
# by CI; the machine's load is printed, since it moves every figure.
set -euo pipefail

rounds=${1:-9}
if [ "$rounds" -lt 5 ]; then
  echo "at least 5 rounds" >&2
  exit 2
fi
varnock=${VARNOCK:?set VARNOCK to the program to time}
tree=${TREE:?set TREE to the reference tree}
file=${FILE:?set FILE to a large file}
before=${BEFORE:-}

# "WALL CPU" of one run, in seconds.
time_once() {
  local report
  report=$(mktemp)
  /usr/bin/time -f '%e %U %S' -o "$report" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.4f %.4f\n", $1, $2 + $3 }' "$report"
  rm -f "$report"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# group TITLE NAME1 CMD1 NAME2 CMD2 ...
group() {
  local title=$1
  shift
  local names=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  local count=${#names[@]} round i
  local -a samples cpus
  for ((i = 0; i < count; i++)); do
    samples[i]=""
    cpus[i]=""
    bash -c "${commands[i]}" >/dev/null 2>&1 || true
  done
  local wall cpu
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < count; i++)); do
      read -r wall cpu < <(time_once bash -c "${commands[i]}")
      samples[i]+="$wall "
      cpus[i]+="$cpu "
    done
  done
  echo
  echo "== $title (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  local first="" firstCpu=""
  for ((i = 0; i < count; i++)); do
    local values med low high cpuMed
    values=$(tr ' ' '\n' <<<"${samples[i]}" | grep .)
    med=$(median <<<"$values")
    low=$(sort -g <<<"$values" | head -1)
    high=$(sort -g <<<"$values" | tail -1)
    cpuMed=$(tr ' ' '\n' <<<"${cpus[i]}" | grep . | median)
    [ -z "$first" ] && first=$med && firstCpu=$cpuMed
    printf '  %-12s wall %7.3f s (%.3f-%.3f) x%5.3f   cpu %7.3f s x%5.3f\n' "${names[i]}" "$med" \
      "$low" "$high" "$(awk -v a="$med" -v b="$first" 'BEGIN { print a / b }')" \
      "$cpuMed" "$(awk -v a="$cpuMed" -v b="$firstCpu" 'BEGIN { print a / b }')"
    printf '               %s\n' "${commands[i]}"
  done
}

echo "records benchmark: $rounds interleaved rounds, $(nproc) processors"
text_tree="'$varnock' -r -d '$tree'"
json_tree="'$varnock' -r --json '$tree'"
text_file="'$varnock' -d '$file'"
json_file="'$varnock' --json '$file'"
if [ -n "$before" ]; then
  group "tree: text before, text now, --json now" \
    "text before" "'$before' -r -d '$tree'" "text now" "$text_tree" "--json now" "$json_tree"
  group "file: text before, text now, --json now" \
    "text before" "'$before' -d '$file'" "text now" "$text_file" "--json now" "$json_file"
  group "tree, people's report: before, now" \
    "text before" "'$before' -r '$tree'" "text now" "'$varnock' -r '$tree'"
else
  group "tree: text, --json" "text" "$text_tree" "--json" "$json_tree"
  group "file: text, --json" "text" "$text_file" "--json" "$json_file"
fi
