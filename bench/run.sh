#!/usr/bin/env bash
# bench/run.sh: times varnock side by side with its yardsticks and prints
# medians and ratios.
#
# Usage: bench/run.sh [ROUNDS]        (ROUNDS >= 5, default 5)
#
# What it does:
#   1. Builds varnock (Release, no -march) in $BUILD_DIR (default build/bench).
#   2. Builds the fixtures under bench/fixtures/ (gitignored; kept between
#      runs, delete the directory to rebuild them): random.bin, text.txt and
#      zero.bin of $FILE_MIB MiB each (default 1024), the tree of $TREE_FILES
#      files (default 100000) that mktree.py builds, and its all-empty variant.
#   3. Builds the measuring sticks histfile and treefloor with `cc -O2` from
#      $STICKS (default ../shared/bench beside the repository) into
#      bench/fixtures/bin.
#   4. Runs every group of commands ROUNDS times, interleaved (one command of
#      the group after the other in every round, after one untimed warm-up
#      round, and with the input read once, untimed, before every timed
#      command so that it is cached), and prints the median wall time of each
#      command and the ratio of varnock's median to it; the ratio to the first
#      yardstick of the group is checked against its target.
#   5. Reports the peak memory (maximum resident set) of the tree walk.
#   6. Runs the histogram kernel benchmark (bench/histogram_bench.cc, when
#      Google Benchmark is installed): bytes per second on random, text and
#      zero data, beside the plain per-byte double loop.
#
# PARTS (default "files tree empty progress memory kernel") picks the parts;
# VARNOCK=path times that binary instead of building one.
#
# Needs about 3.5 GiB of disk for the default sizes; set FILE_MIB and
# TREE_FILES lower on a short disk (the figures then say so in their header).
# Not run by CI.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
build=${BUILD_DIR:-$repo/build/bench}
sticks=${STICKS:-$repo/../shared/bench}
fixtures=$repo/bench/fixtures
file_mib=${FILE_MIB:-1024}
tree_files=${TREE_FILES:-100000}
parts=" ${PARTS:-files tree empty progress memory kernel} "
wanted() { [[ "$parts" == *" $1 "* ]]; }

if [ "$rounds" -lt 5 ]; then
  echo "at least 5 rounds" >&2
  exit 2
fi

if [ -n "${VARNOCK:-}" ]; then
  varnock=$(realpath "$VARNOCK")
else
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVARNOCK_BENCH=ON >/dev/null
  cmake --build "$build" -j4 --target varnock >/dev/null
  varnock=$build/varnock
  # Not a target where Google Benchmark is missing.
  if wanted kernel; then
    cmake --build "$build" -j4 --target histogram_bench >/dev/null 2>&1 || true
  fi
fi

mkdir -p "$fixtures/bin"
for stick in histfile treefloor; do
  if [ ! -x "$fixtures/bin/$stick" ] || [ "$sticks/$stick.c" -nt "$fixtures/bin/$stick" ]; then
    cc -O2 -o "$fixtures/bin/$stick" "$sticks/$stick.c"
  fi
done
histfile=$fixtures/bin/histfile
treefloor=$fixtures/bin/treefloor

cd "$fixtures"
file_bytes=$((file_mib << 20))
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
if [ "$(size_of random.bin)" != "$file_bytes" ]; then
  head -c "$file_bytes" /dev/urandom >random.bin
fi
if [ "$(size_of text.txt)" != "$file_bytes" ]; then
  # Source text: the system's C headers, repeated up to the size.
  find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat >text.seed
  while cat text.seed 2>/dev/null; do :; done | head -c "$file_bytes" >text.txt || true
  rm -f text.seed
fi
if [ "$(size_of zero.bin)" != "$file_bytes" ]; then
  # Written, not sparse: a hole would be read without touching the page cache.
  head -c "$file_bytes" /dev/zero >zero.bin
fi
if [ ! -f tree.done ] || [ "$(cat tree.done)" != "$tree_files" ]; then
  rm -rf tree tree-empty
  python3 "$sticks/mktree.py" tree "$tree_files" >/dev/null
  python3 "$sticks/mktree.py" tree-empty "$tree_files" empty >/dev/null
  echo "$tree_files" >tree.done
fi

# Wall time of one command in seconds; its output goes to /dev/null.
time_once() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null
  end=$EPOCHREALTIME
  echo "$end $start" | awk '{ printf "%.4f\n", $1 - $2 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# group TITLE TARGET WARM NAME1 CMD1 NAME2 CMD2 ...: the first command is the
# one measured, the second the yardstick its ratio is taken against (checked
# against TARGET), the others give further ratios for scale. WARM runs untimed
# before every timed command: pages that were not touched for a while may be
# dropped from the page cache (some virtual machines reclaim idle memory), and
# every command is to find its input cached.
group() {
  local title=$1 target=$2 warm=$3
  shift 3
  local names=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  local count=${#names[@]} round i
  local -a samples
  for ((i = 0; i < count; i++)); do samples[i]=""; done
  for ((i = 0; i < count; i++)); do bash -c "${commands[i]}" >/dev/null; done
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < count; i++)); do
      bash -c "$warm"
      samples[i]+="$(time_once bash -c "${commands[i]}") "
    done
  done
  local -a medians
  for ((i = 0; i < count; i++)); do
    medians[i]=$(tr ' ' '\n' <<<"${samples[i]}" | grep . | median)
  done
  echo
  echo "== $title"
  for ((i = 0; i < count; i++)); do
    local ratio
    ratio=$(awk -v a="${medians[0]}" -v b="${medians[i]}" 'BEGIN { printf "%.2f", a / b }')
    local verdict=""
    if [ "$i" -eq 1 ]; then
      verdict=$(awk -v r="$ratio" -v t="$target" \
        'BEGIN { print (r <= t) ? "target <= " t ": met" : "target <= " t ": MISSED" }')
    fi
    printf '  %-10s %8.3f s   first / this = %5s  %s\n' "${names[i]}" "${medians[i]}" \
      "$ratio" "$verdict"
    printf '             %s\n' "${commands[i]}"
  done
}

echo "varnock benchmark: $rounds interleaved rounds, medians of wall time"
echo "files of $file_mib MiB, tree of $tree_files files; $(nproc) CPUs, $(uname -r)"

for kind in random.bin text.txt zero.bin; do
  wanted files || break
  target=1.10
  [ "$kind" = zero.bin ] && target=1.25
  group "one cached file: $kind" "$target" "cat $kind > /dev/null" \
    varnock "$varnock -d $kind" \
    histfile "$histfile $kind" \
    cat "cat $kind > /dev/null"
done

warm_tree="find tree -type f -print0 | xargs -0 cat > /dev/null"
wanted tree && group "tree of $tree_files files" 1.30 "$warm_tree" \
  varnock "$varnock -d -r tree" \
  treefloor "$treefloor tree" \
  find+cat "find tree -type f -print0 | xargs -0 cat > /dev/null"

wanted empty && group "tree of $tree_files empty files" 1.50 "find tree-empty > /dev/null" \
  varnock "$varnock -d -r tree-empty" \
  treefloor "$treefloor tree-empty"

wanted progress && group "tree of $tree_files files, progress text and report, to /dev/null" 1.40 "$warm_tree" \
  varnock "$varnock -r tree > /dev/null" \
  treefloor "$treefloor tree"

if wanted memory; then
  echo
  echo "== peak memory (maximum resident set) of the tree walk"
  for command in "$varnock -d -r tree" "$varnock -r tree" "$treefloor tree"; do
    bash -c "$warm_tree"
    kib=$( { /usr/bin/time -f %M $command >/dev/null; } 2>&1 | tail -1)
    printf '  %8s KiB  %s\n' "$kib" "$command"
  done
fi

if wanted kernel; then
  echo
  echo "== histogram kernel (bench/histogram_bench.cc), medians of 5"
  if [ -x "$build/bench/histogram_bench" ]; then
    "$build/bench/histogram_bench" --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true 2>/dev/null | grep median
  else
    echo "  not built (Google Benchmark missing, or VARNOCK given)"
  fi
fi
