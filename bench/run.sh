#!/usr/bin/env bash
# bench/run.sh: times varnock side by side with its measuring sticks and
# prints medians, ratios, thread counts and peak memory.
#
# Usage: bench/run.sh [ROUNDS]        (ROUNDS >= 5, default 5)
#
# What it does:
#   1. Builds varnock (Release, no -march) in $BUILD_DIR (default build/bench).
#   2. Builds the measuring sticks with `cc -O2` from $SHARED_BENCH (default:
#      ../shared/bench beside the repository, when it is there; STICKS is an
#      older name for it) into $BUILD_DIR/sticks: histfile and treefloor (one
#      thread), partree and parfile (N threads, N = the processors this run
#      may use, as `nproc` counts them). They are not part of this repository:
#      without them their comparisons are skipped, with a line that says so,
#      `find -type f -exec cat {} +` stands in beside the tree rows, and
#      varnock's own times, its -j 1 against its default, and its peak memory
#      are still measured.
#   3. Builds the fixtures under $FIXTURES (default bench/fixtures/,
#      gitignored; kept between runs, delete the directory to rebuild them;
#      a directory of fixtures built by another clone may be named, and is
#      only read while its fixtures are whole): random.bin, text.txt and
#      zero.bin of $FILE_MIB MiB each (default 1024), the tree of $TREE_FILES
#      files (default 100000) and its all-empty variant, built by the shared
#      reference builder mktree.py when it is there, else by
#      bench/make_tree.py (the header then says which). The part "million"
#      builds a tree of 1,000,000 files (gen1m from $SHARED_BENCH, else
#      make_tree.py), unless tree1m.done says it is there. The part "shapes"
#      builds the other shapes real trees have (shapes.done says they are
#      there): bushy, wide and deep by $SHARED_BENCH/mkshapes.py, the
#      sparse tree (20,000 files, 2 a directory) by mktree.py, and the first
#      2,000 levels of the deep chain (shapes-deep2000), whose paths the
#      sticks can build whole.
#   4. Runs every group of commands ROUNDS times, interleaved (one command of
#      the group after the other in every round, after one untimed warm-up
#      round; before every timed command its input is read once, untimed, so
#      that it is cached, or in the cold group the page cache is dropped),
#      and prints the median wall time of each command, the ratio of the
#      group's first command to it, and the goal where there is one.
#      Every ratio comes with its spread over the rounds (the lowest and the
#      highest of first / this within one round); every group's heading
#      gives the load average when it started.
#   5. Probes batched I/O: bench/uring_probe.c reads every file of the tree
#      with one system call per open, read and close, then with io_uring
#      batches (part "uring"; skipped with a line where liburing-dev is not
#      installed).
#   6. Prints the peak memory (maximum resident set) of the runs.
#   7. Times the sort and the report of a million results on their own
#      (bench/report_bench.cc), and runs the histogram kernel benchmark
#      (bench/histogram_bench.cc, when Google Benchmark is installed).
#   8. Ends with the load, a table of every ratio, and the table of the
#      walk's goals: each of its rows with its ratio, spread, goal and
#      verdict.
#
# PARTS (default "parallel million shapes profile files tree empty progress
# cold uring memory tail kernel") picks the parts. The walk's goals come from
# "parallel" (the tree against partree and treefloor, one 1 GiB file against
# parfile), "million" (the million-file tree against partree), "cold" (the
# tree on a cold cache against partree), "tree" (-j 1 against treefloor) and
# "shapes": every shape (bushy, wide, deep, empty files, sparse, the
# reference tree, and the real trees /usr/share/doc, /usr/include,
# /usr/share/icons and /usr where they are) cached at the default -j against
# the faster of `partree -U -m walk` and `partree -U -m queue`, sparse, bushy,
# deep and the 2,000-level chain at -j 1 against treefloor, and sparse and
# bushy on a cold cache against the faster partree cold.
# Where a stick is missing, `find -type f -exec cat {} +` (the floor of
# reading every byte) stands in beside the tree rows, and the goals, which
# are set against the sticks, are not judged. Rows against other density
# tools are not run: the project does not run other density tools.
# VARNOCK=path times that binary instead of building one. The cold group
# drops the page cache (root only; skipped with a message otherwise) and so
# slows everything else on the machine.
#
# Needs about 10 GiB of disk for the default sizes (4 of them for the
# million-file tree); set FILE_MIB and TREE_FILES lower, or leave "million"
# out of PARTS, on a short disk (the figures then say so in their header).
# Not run by CI.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
build=${BUILD_DIR:-$repo/build/bench}
fixtures=${FIXTURES:-$repo/bench/fixtures}
file_mib=${FILE_MIB:-1024}
tree_files=${TREE_FILES:-100000}
parts=" ${PARTS:-parallel million shapes profile files tree empty progress cold uring memory tail kernel} "
wanted() { [[ "$parts" == *" $1 "* ]]; }
threads=$(nproc)

if [ "$rounds" -lt 5 ]; then
  echo "at least 5 rounds" >&2
  exit 2
fi

shared=${SHARED_BENCH:-${STICKS:-}}
# Beside the clone, or beside the directory of worktrees the clone is in.
for beside in "$repo/../shared/bench" "$repo/../../shared/bench"; do
  if [ -z "$shared" ] && [ -d "$beside" ]; then shared=$(cd "$beside" && pwd); fi
done
sticks_note=""
if [ -z "$shared" ]; then
  sticks_note="no measuring sticks: set SHARED_BENCH to the directory of histfile.c, treefloor.c, partree.c and parfile.c (they are not part of this repository)"
elif [ ! -d "$shared" ]; then
  sticks_note="no measuring sticks: $shared is not a directory"
  shared=""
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

mkdir -p "$fixtures" "$build/sticks"
fixtures=$(cd "$fixtures" && pwd)
bin=$(cd "$build/sticks" && pwd)
# stick NAME: the path of the built stick, or nothing when it cannot be had.
stick() {
  local name=$1 source="$shared/$1.c"
  [ -n "$shared" ] && [ -f "$source" ] || return 0
  if [ ! -x "$bin/$name" ] || [ "$source" -nt "$bin/$name" ]; then
    cc -O2 -pthread -o "$bin/$name" "$source" || return 0
  fi
  echo "$bin/$name"
}
histfile=$(stick histfile)
treefloor=$(stick treefloor)
partree=$(stick partree)
parfile=$(stick parfile)
if [ -z "$sticks_note" ] && [ -z "$histfile$treefloor$partree$parfile" ]; then
  sticks_note="no measuring sticks: none of them builds from $shared"
fi

# -j arrived with the parallel measurement; an older binary shows the help
# screen for it (exit status 2, or 0 before the exit statuses were set).
sequential="-j 1"
probe=$("$varnock" -j 1 -d /dev/null 2>/dev/null || true)
[[ "$probe" == *"options:"* ]] && sequential=""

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

# The trees: the shared reference builder where it is, else our own.
if [ -n "$shared" ] && [ -f "$shared/mktree.py" ]; then
  tree_builder="mktree.py (the reference tree)"
  build_tree() { python3 "$shared/mktree.py" "$@" >/dev/null; }
else
  tree_builder="bench/make_tree.py (not the reference tree: ${sticks_note:-no mktree.py in $shared})"
  build_tree() { python3 "$repo/bench/make_tree.py" "$@"; }
fi
if [ ! -f tree.done ] || [ "$(cat tree.done)" != "$tree_files $tree_builder" ]; then
  rm -rf tree tree-empty
  build_tree tree "$tree_files"
  build_tree tree-empty "$tree_files" empty
  echo "$tree_files $tree_builder" >tree.done
fi
if wanted million && { [ ! -f tree1m.done ] || [ ! -d tree1m ]; }; then
  rm -rf tree1m
  if [ -n "$shared" ] && [ -f "$shared/gen1m.c" ]; then
    cc -O2 -o "$bin/gen1m" "$shared/gen1m.c"
    find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat 2>/dev/null |
      head -c $((9 << 20)) >gen1m.seed || true
    "$bin/gen1m" tree1m 1000000 gen1m.seed >/dev/null
    rm -f gen1m.seed
    echo "gen1m" >tree1m.done
  else
    build_tree tree1m 1000000
    echo "make_tree.py" >tree1m.done
  fi
fi

shapes_note=""
if wanted shapes; then
  if [ -z "$shared" ] || [ ! -f "$shared/mkshapes.py" ] || [ ! -f "$shared/mktree.py" ]; then
    shapes_note="no mkshapes.py and mktree.py in ${shared:-the measuring sticks (see the header)}"
  elif [ ! -f shapes.done ] || [ ! -d shapes ] || [ ! -d tree-sparse ]; then
    rm -rf shapes tree-sparse
    python3 "$shared/mkshapes.py" shapes >/dev/null
    python3 "$shared/mktree.py" tree-sparse 20000 >/dev/null
    echo "mkshapes.py, mktree.py 20000" >shapes.done
  fi
  if [ -z "$shapes_note" ] && [ ! -f shapes-deep2000.done ]; then
    # The first 2,000 levels of the deep chain: paths short enough for the
    # sticks, which build each path whole, to list the whole chain.
    rm -rf shapes-deep2000
    python3 - shapes/deep shapes-deep2000 2000 <<'PY'
import os, sys
source, copy, levels = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(copy)
here, there = os.open(source, os.O_RDONLY), os.open(copy, os.O_RDONLY)
for level in range(levels):
    for name in ("f0.dat", "f1.dat"):
        f = os.open(name, os.O_RDONLY, dir_fd=here); data = os.read(f, 1 << 20); os.close(f)
        f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=there); os.write(f, data); os.close(f)
    if level + 1 == levels: break
    os.mkdir("d", dir_fd=there)
    nh = os.open("d", os.O_RDONLY, dir_fd=here); os.close(here); here = nh
    nt = os.open("d", os.O_RDONLY, dir_fd=there); os.close(there); there = nt
PY
    echo "the first 2000 levels of shapes/deep" >shapes-deep2000.done
  fi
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

# The load averages over 1, 5 and 15 minutes.
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

summary=()  # "title, command, against, ratio, spread, goal" rows for the closing table
declare -A measured  # "TITLE|NAME" -> "ratio<TAB>spread<TAB>load" of every row but a group's first

# group TITLE WARM NAME1 CMD1 GOAL1 NAME2 CMD2 GOAL2 ...: the first command is
# the one measured; every row shows the ratio of the first command's median to
# its own, checked against its GOAL where that is not "-", and the spread of
# that ratio over the rounds (first / this within one round, the lowest and
# the highest). A command that is
# empty (a stick that is missing) is left out, and the row says why. WARM runs
# untimed before every timed command: pages that were not touched for a while
# may be dropped from the page cache (some virtual machines reclaim idle
# memory), and every command is to find its input cached (or, in the cold
# group, not to find it).
group() {
  local title=$1 warm=$2
  shift 2
  local names=() commands=() goals=() missing=()
  while [ $# -gt 0 ]; do
    if [ -z "$1" ]; then
      :  # a -j run on a build without -j: the header said so
    elif [ -n "$2" ]; then
      names+=("$1")
      commands+=("$2")
      goals+=("$3")
    else
      missing+=("$1")
    fi
    shift 3
  done
  local count=${#names[@]} round i start_load
  local -a samples
  start_load=$(load)
  for ((i = 0; i < count; i++)); do samples[i]=""; done
  for ((i = 0; i < count; i++)); do bash -c "$warm"; bash -c "${commands[i]}" >/dev/null; done
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < count; i++)); do
      bash -c "$warm"
      samples[i]+="$(time_once bash -c "${commands[i]}") "
    done
  done
  local -a medians spreads
  for ((i = 0; i < count; i++)); do
    medians[i]=$(tr ' ' '\n' <<<"${samples[i]}" | grep . | median)
    spreads[i]=$(paste -d ' ' <(tr ' ' '\n' <<<"${samples[0]}" | grep .) \
      <(tr ' ' '\n' <<<"${samples[i]}" | grep .) |
      awk '{ r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
           END { printf "%.2f-%.2f", lo, hi }')
  done
  echo
  echo "== $title (load $start_load at the start)"
  for ((i = 0; i < count; i++)); do
    local ratio verdict=""
    ratio=$(awk -v a="${medians[0]}" -v b="${medians[i]}" 'BEGIN { printf "%.2f", a / b }')
    if [ "${goals[i]}" != "-" ]; then
      verdict=$(awk -v r="$ratio" -v t="${goals[i]}" \
        'BEGIN { print (r <= t) ? "goal <= " t ": met" : "goal <= " t ": MISSED" }')
    fi
    printf '  %-12s %8.3f s   first / this = %5s (rounds %s)  %s\n' "${names[i]}" \
      "${medians[i]}" "$ratio" "${spreads[i]}" "$verdict"
    printf '               %s\n' "${commands[i]}"
    if [ "$i" -gt 0 ]; then
      summary+=("$title"$'\t'"${commands[0]}"$'\t'"${commands[i]}"$'\t'"$ratio"$'\t'"${spreads[i]}"$'\t'"${goals[i]}")
      measured["$title|${names[i]}"]="$ratio"$'\t'"${spreads[i]}"$'\t'"$start_load"
    fi
  done
  local reason="not built from $shared"
  [ -n "$sticks_note" ] && reason="no measuring sticks (see the header)"
  for name in ${missing[@]+"${missing[@]}"}; do echo "  $name: skipped, $reason"; done
}

echo "varnock benchmark: $rounds interleaved rounds, medians of wall time"
echo "files of $file_mib MiB, tree of $tree_files files by $tree_builder"
echo "$(nproc --all) processors, $threads of them for this run; $(uname -r)"
echo "threads: varnock's default (one per processor it may use) = $threads; partree -t $threads; parfile -t $threads; histfile and treefloor 1"
if [ -n "$sticks_note" ]; then echo "comparisons with the sticks skipped: $sticks_note"; fi
if [ -z "$sequential" ]; then echo "this varnock has no -j: its -j runs are left out"; fi

v=$varnock
warm_tree="find tree -type f -print0 | xargs -0 cat > /dev/null"
warm_file="cat random.bin > /dev/null"
# The name and command of a -j run, both empty on a build without -j.
seq_name() { if [ -n "$sequential" ]; then echo "$1"; fi; }
seq_cmd() { if [ -n "$sequential" ]; then echo "$v $1"; fi; }

# What a user without the sticks would run to read every byte of a tree: a
# row of its own in the groups of the walk's goals where a stick of the group
# is missing, none where they are there (name and command both empty).
find_cat() { echo "find $1 -type f -exec cat {} + > /dev/null"; }
fallback_name() { if [ -z "$partree" ] || [ -z "$treefloor" ]; then echo "find+cat"; fi; }
fallback_cmd() { if [ -z "$partree" ] || [ -z "$treefloor" ]; then find_cat "$1"; fi; }
if [ -z "$partree" ] || [ -z "$treefloor" ]; then
  echo "find -type f -exec cat {} + stands in beside the tree rows where partree or treefloor is missing: the floor of reading every byte (no histogram, no sort, no report); the goals are set against the sticks and are not judged against it"
fi
other_tools="not run: the project does not run other density tools"
echo "rows against other density tools: $other_tools"

# The titles of the groups that hold the walk's goals.
tree_title="tree of $tree_files files, cached, every processor"
file_title="one cached file of $file_mib MiB, every processor"
million_title="tree of 1,000,000 files, cached, every processor"
sequential_title="tree of $tree_files files, cached, one thread"
cold_title="tree of $tree_files files, cold cache (page cache dropped before each run)"

if wanted parallel; then
  group "$tree_title" "$warm_tree" \
    varnock "$v -d -r tree" - \
    partree "${partree:+$partree -t $threads -m walk -F tree}" 1.05 \
    treefloor "${treefloor:+$treefloor tree}" 0.12 \
    "$(fallback_name)" "$(fallback_cmd tree)" - \
    "$(seq_name 'varnock -j 1')" "$(seq_cmd '-j 1 -d -r tree')" -
  group "$file_title" "$warm_file" \
    varnock "$v -d random.bin" - \
    parfile "${parfile:+$parfile -t $threads -s dyn random.bin}" 1.05 \
    histfile "${histfile:+$histfile random.bin}" 0.15 \
    cat "cat random.bin > /dev/null" - \
    "$(seq_name 'varnock -j 1')" "$(seq_cmd '-j 1 -d random.bin')" -
fi

if wanted million; then
  group "$million_title" \
    "find tree1m -type f -print0 | xargs -0 cat > /dev/null" \
    varnock "$v -d -r tree1m" - \
    partree "${partree:+$partree -t $threads -m walk -F tree1m}" 1.10 \
    "$(fallback_name)" "$(fallback_cmd tree1m)" -
fi

# --profile: the blocks (and the sections of executables) counted in the same
# pass as the whole file, against the whole file alone; the reports with and
# without it.
if wanted profile; then
  group "--profile, tree of $tree_files files, every processor" "$warm_tree" \
    "varnock --profile" "$v --profile -d -r tree" - \
    varnock "$v -d -r tree" 1.15
  group "--profile --json, tree of $tree_files files, every processor" "$warm_tree" \
    "varnock --profile --json" "$v --profile --json -r tree" - \
    "varnock --json" "$v --json -r tree" 1.15
  group "--profile, one cached file of $file_mib MiB, every processor" "$warm_file" \
    "varnock --profile" "$v --profile -d random.bin" - \
    varnock "$v -d random.bin" 1.15
  group "--profile, one cached file of $file_mib MiB, one thread" "$warm_file" \
    "varnock --profile -j 1" "$v --profile -j 1 -d random.bin" - \
    "varnock -j 1" "$v -j 1 -d random.bin" 1.15
fi

# The sequential program against the single-threaded sticks: today's ratios.
s="$v ${sequential:+$sequential }"
for kind in random.bin text.txt zero.bin; do
  wanted files || break
  goal=1.10
  [ "$kind" = zero.bin ] && goal=1.25
  group "one cached file, one thread: $kind" "cat $kind > /dev/null" \
    varnock "${s}-d $kind" - \
    histfile "${histfile:+$histfile $kind}" "$goal" \
    cat "cat $kind > /dev/null" -
done

wanted tree && group "$sequential_title" "$warm_tree" \
  varnock "${s}-d -r tree" - \
  treefloor "${treefloor:+$treefloor tree}" 1.30 \
  find+cat "$(find_cat tree)" -

wanted empty && group "tree of $tree_files empty files, one thread" "find tree-empty > /dev/null" \
  varnock "${s}-d -r tree-empty" - \
  treefloor "${treefloor:+$treefloor tree-empty}" 1.50

wanted progress && group "tree of $tree_files files, progress text and report to /dev/null, one thread" \
  "$warm_tree" \
  varnock "${s}-r tree > /dev/null" - \
  treefloor "${treefloor:+$treefloor tree}" 1.40 \
  "$(seq_name 'varnock -j default')" "$(seq_cmd '-r tree > /dev/null')" -

# Why the page cache cannot be dropped here, or nothing; asked only where a
# part drops it (dropping it slows the whole machine for a while).
drop="sync; echo 3 > /proc/sys/vm/drop_caches"
drop_refused=""
if wanted cold || wanted uring || wanted shapes; then
  if [ "$(id -u)" != 0 ]; then
    drop_refused="dropping the page cache needs root"
  elif ! bash -c "$drop" 2>/dev/null; then
    drop_refused="/proc/sys/vm/drop_caches cannot be written here"
  fi
fi

if wanted cold; then
  if [ -n "$drop_refused" ]; then
    echo
    echo "== cold cache: skipped, $drop_refused"
  else
    # Goals: within 1.15 x of partree, and at least 3.5 x faster than
    # treefloor (a ratio of at most 1 / 3.5).
    group "$cold_title" "$drop" \
      varnock "$v -d -r tree" - \
      partree "${partree:+$partree -t $threads -m walk -F tree}" 1.15 \
      treefloor "${treefloor:+$treefloor tree}" 0.286 \
      "$(fallback_name)" "$(fallback_cmd tree)" - \
      "$(seq_name "varnock -j $((4 * threads))")" "$(seq_cmd "-j $((4 * threads)) -d -r tree")" -
  fi
fi

# The shapes: TITLE DIR of every cached row at the default -j. The sticks
# build each path whole, so on the deep chain they stop where a path grows
# past PATH_MAX (about 4,100 of its 6,000 files), and their time there is
# that of less work than varnock's.
shape_rows=(
  "bushy tree (60,000 directories of 1 file), cached, every processor" shapes/bushy
  "wide directory (100,000 files in one), cached, every processor" shapes/wide
  "deep chain (3,000 levels, 2 files each), cached, every processor" shapes/deep
  "tree of $tree_files empty files, cached, every processor" tree-empty
  "sparse tree (20,000 files, 2 a directory), cached, every processor" tree-sparse
  "tree of $tree_files files against partree -U, cached, every processor" tree
)
# The small real trees of this machine, and /usr, where they are.
for real in /usr/share/doc /usr/include /usr/share/icons /usr; do
  [ -d "$real" ] && shape_rows+=("real tree $real, cached, every processor" "$real")
done
# And those at -j 1 against treefloor, and on a cold cache; the chain of
# 2,000 levels is one the sticks list whole.
shape_sequential=(sparse tree-sparse bushy shapes/bushy deep shapes/deep "deep (2,000 levels)" shapes-deep2000)
shape_cold=(sparse tree-sparse bushy shapes/bushy)
sequential_shape_title() { echo "$1 tree, cached, one thread"; }
cold_shape_title() { echo "$1 tree, cold cache (page cache dropped before each run)"; }
# Reads every file of a tree once, walking into each directory: the deep
# chain's paths are longer than cat can open, and deeper than a recursive
# walk goes.
cat >"$bin/read_tree.py" <<'PY'
import os, sys
os.chdir(sys.argv[1])
pending = [None]  # per level, the subdirectories left to enter
pending[0] = []
for entry in os.scandir("."):
    if entry.is_dir(follow_symlinks=False): pending[0].append(entry.name)
    elif entry.is_file(follow_symlinks=False):
        with open(entry.name, "rb") as handle:
            while handle.read(1 << 20): pass
while pending:
    if not pending[-1]:
        pending.pop()
        if pending: os.chdir("..")
        continue
    os.chdir(pending[-1].pop())
    here = []
    for entry in os.scandir("."):
        if entry.is_dir(follow_symlinks=False): here.append(entry.name)
        elif entry.is_file(follow_symlinks=False):
            with open(entry.name, "rb") as handle:
                while handle.read(1 << 20): pass
    pending.append(here)
PY
warm_of() { echo "python3 $bin/read_tree.py $1"; }
# The two parallel floors of DIR (the faster of them is the goal's), on
# WARM: partree with a descriptor table for each worker, listing on every
# thread (walk) or on one (queue).
partree_group() {
  local title=$1 warm=$2 dir=$3 tail=""
  # A real tree may hold dangling links, which varnock tells (status 1).
  [[ "$dir" == /* ]] && tail=" 2>/dev/null || [ \$? = 1 ]"
  group "$title" "$warm" \
    varnock "$v -d -r $dir$tail" - \
    "partree-walk" "${partree:+$partree -U -t $threads -m walk -F $dir}" - \
    "partree-queue" "${partree:+$partree -U -t $threads -m queue -F $dir}" - \
    "$(fallback_name)" "$(fallback_cmd "$dir")" -
}

if wanted shapes; then
  if [ -n "$shapes_note" ]; then
    echo
    echo "== shapes: skipped, $shapes_note"
  else
    for ((i = 0; i < ${#shape_rows[@]}; i += 2)); do
      partree_group "${shape_rows[i]}" "$(warm_of "${shape_rows[i + 1]}")" "${shape_rows[i + 1]}"
    done
    for ((i = 0; i < ${#shape_sequential[@]}; i += 2)); do
      dir=${shape_sequential[i + 1]}
      group "$(sequential_shape_title "${shape_sequential[i]}")" "$(warm_of "$dir")" \
        varnock "${s}-d -r $dir" - \
        treefloor "${treefloor:+$treefloor $dir}" 1.15 \
        "$(fallback_name)" "$(fallback_cmd "$dir")" -
    done
    if [ -n "$drop_refused" ]; then
      echo
      echo "== shapes on a cold cache: skipped, $drop_refused"
    else
      for ((i = 0; i < ${#shape_cold[@]}; i += 2)); do
        partree_group "$(cold_shape_title "${shape_cold[i]}")" "$drop" "${shape_cold[i + 1]}"
      done
    fi
  fi
fi

# probe TITLE WARM THREADS: bench/uring_probe reads every file of the tree
# with plain calls and with io_uring, interleaved, after WARM each time; the
# times are the probe's own, of the reading alone (it lists the tree before
# its clock starts). A ratio below 1 is io_uring faster.
probe() {
  local title=$1 warm=$2 probe_threads=$3 round mode out plain="" uring=""
  local start_load
  start_load=$(load)
  for ((round = 0; round <= rounds; round++)); do
    for mode in plain uring; do
      bash -c "$warm"
      if ! out=$("$bin/uring_probe" -t "$probe_threads" -m "$mode" tree 2>&1); then
        echo "  $title: skipped, the probe failed: ${out%%$'\n'*}"
        return 0
      fi
      # Round 0 is the untimed warm-up.
      [ "$round" -gt 0 ] || continue
      if [ "$mode" = plain ]; then plain+="${out%% *} "; else uring+="${out%% *} "; fi
    done
  done
  local plain_median uring_median ratio spread
  plain_median=$(tr ' ' '\n' <<<"$plain" | grep . | median)
  uring_median=$(tr ' ' '\n' <<<"$uring" | grep . | median)
  ratio=$(awk -v a="$uring_median" -v b="$plain_median" 'BEGIN { printf "%.2f", a / b }')
  spread=$(paste -d ' ' <(tr ' ' '\n' <<<"$uring" | grep .) <(tr ' ' '\n' <<<"$plain" | grep .) |
    awk '{ r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
         END { printf "%.2f-%.2f", lo, hi }')
  printf '  %s (load %s at the start): plain %.3f s, io_uring %.3f s, io_uring / plain = %s (rounds %s)\n' \
    "$title" "$start_load" "$plain_median" "$uring_median" "$ratio" "$spread"
  summary+=("io_uring probe, $title"$'\t'"uring_probe -t $probe_threads -m uring tree"$'\t'"uring_probe -t $probe_threads -m plain tree"$'\t'"$ratio"$'\t'"$spread"$'\t'"-")
}

if wanted uring; then
  echo
  echo "== batched I/O (bench/uring_probe.c): reading every file of the tree, io_uring against one call per open, read and close"
  if ! cc -O2 -pthread -o "$bin/uring_probe" "$repo/bench/uring_probe.c" -luring 2>/dev/null; then
    echo "  skipped: bench/uring_probe.c does not build here (it needs liburing-dev)"
  else
    probe "cached tree, $threads threads" "$warm_tree" "$threads"
    if [ -z "$drop_refused" ]; then
      probe "cold cache, $threads threads" "$drop" "$threads"
      probe "cold cache, $((4 * threads)) threads" "$drop" "$((4 * threads))"
    else
      echo "  cold cache: skipped, $drop_refused"
    fi
  fi
fi

# Maximum resident set of a command (KiB); its output goes to /dev/null.
cc -O2 -o "$bin/peak_memory" "$repo/bench/peak_memory.c"
peak_kib() {
  # shellcheck disable=SC2086  # the command is split into its words on purpose
  { "$bin/peak_memory" $1 >/dev/null; } 2>&1 | tail -1
}

if wanted memory; then
  echo
  echo "== peak memory (maximum resident set)"
  # Commands without shell syntax: they are split into words and started
  # directly.
  memory_commands=("$v -d -r tree" "$v -r tree" "$v -d random.bin")
  [ -n "$sequential" ] && memory_commands+=("$v -j 1 -d -r tree" "$v -j 1 -d random.bin")
  wanted million && memory_commands+=("$v -d -r tree1m")
  [ -n "$sequential" ] && wanted million && memory_commands+=("$v -j 1 -d -r tree1m")
  [ -n "$treefloor" ] && memory_commands+=("$treefloor tree")
  [ -n "$partree" ] && memory_commands+=("$partree -t $threads -m walk -F tree")
  [ -n "$parfile" ] && memory_commands+=("$parfile -t $threads -s dyn random.bin")
  for command in "${memory_commands[@]}"; do
    printf '  %8s KiB  %s\n' "$(peak_kib "$command")" "$command"
  done
fi

if wanted tail; then
  echo
  echo "== the serial tail alone: sorting and writing the report of 1,000,000 results (bench/report_bench.cc)"
  if [ -z "${VARNOCK:-}" ] && cmake --build "$build" -j4 --target report_bench >/dev/null 2>&1; then
    "$build/bench/report_bench" 1000000 "$rounds" 2>&1 >/dev/null | sed 's/^/  /'
  else
    echo "  not built (VARNOCK given, or the build failed)"
  fi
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

echo
echo "load at the end: $(load)"
shown() { local text=${1//"$v "/varnock }; text=${text//"$bin/"/}; echo "${text//|/\\|}"; }
if [ "${#summary[@]}" -gt 0 ]; then
  echo
  echo "== every ratio (first / this; the goal is met when the ratio is at most the goal)"
  echo "| group | command | against | ratio (median) | rounds | goal |"
  echo "|---|---|---|---|---|---|"
  for row in "${summary[@]}"; do
    IFS=$'\t' read -r title command against ratio spread goal <<<"$row"
    echo "| $title | \`$(shown "$command")\` | \`$(shown "$against")\` | $ratio | $spread | ${goal/#-/} |"
  done
fi

# goal_row WORK AGAINST TITLE NAME GOAL [keep]: one row of the walk's goals,
# from the group TITLE's row NAME; where that stick was missing, from the
# group's row of the floor of reading every byte (find+cat, or cat for the
# file), with the goal not judged.
goal_row() {
  local work=$1 against=$2 title=$3 name=$4 goal=$5 keep=${6:-} entry floor ratio spread at_load verdict
  local shown_goal="<= $goal${keep:+ (keep)}"
  entry=${measured["$title|$name"]:-}
  if [ -n "$entry" ]; then
    IFS=$'\t' read -r ratio spread at_load <<<"$entry"
    verdict=$(awk -v r="$ratio" -v t="$goal" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
    echo "| $work | $against | $ratio | $spread | $at_load | $shown_goal | $verdict |"
    return
  fi
  for floor in find+cat cat; do
    entry=${measured["$title|$floor"]:-}
    [ -n "$entry" ] || continue
    IFS=$'\t' read -r ratio spread at_load <<<"$entry"
    echo "| $work | \`$floor\` in place of $name (missing) | $ratio | $spread | $at_load | $shown_goal | not judged: against the floor of reading every byte |"
    return
  done
  local part why
  part=$(part_of "$title")
  if ! wanted "$part"; then
    why="part \"$part\" left out"
  elif [ "$part" = cold ] && [ -n "$drop_refused" ]; then
    why=$drop_refused
  else
    why="$name missing (see the header)"
  fi
  echo "| $work | $against | | | | $shown_goal | not measured: $why |"
}
part_of() {
  case $1 in
    "$tree_title" | "$file_title") echo parallel ;;
    "$million_title") echo million ;;
    "$sequential_title") echo tree ;;
    "$cold_title") echo cold ;;
    *) echo shapes ;;
  esac
}

echo
echo "== the walk's goals (first / this, medians over $rounds rounds; load $(load) at the end)"
echo "| work | against | ratio (median) | rounds | load at the start | goal | verdict |"
echo "|---|---|---|---|---|---|---|"
goal_row "\`varnock -d -r tree\` ($tree_files files, cached)" "\`partree -t $threads -m walk -F\`" \
  "$tree_title" partree 1.05
goal_row "same" "\`treefloor\` (one thread)" "$tree_title" treefloor 0.12
goal_row "same, cold cache" "\`partree -t $threads -m walk -F\`, cold cache" "$cold_title" partree 1.15
goal_row "\`varnock -d -r tree1m\` (1,000,000 files, cached)" "\`partree -t $threads -m walk -F\`" \
  "$million_title" partree 1.10
goal_row "\`varnock -d random.bin\` ($file_mib MiB, cached)" "\`parfile -t $threads -s dyn\`" \
  "$file_title" parfile 1.05
goal_row "\`varnock -j 1 -d -r tree\`" "\`treefloor\`" "$sequential_title" treefloor 1.30 keep
# faster_row WORK TITLE GOAL: one row of the walk's goals from the group
# TITLE of partree_group, against the faster of its two floors (the higher
# ratio).
faster_row() {
  local work=$1 title=$2 goal=$3 walk queue ratio spread at_load against verdict why
  walk=${measured["$title|partree-walk"]:-}
  queue=${measured["$title|partree-queue"]:-}
  if [ -z "$walk$queue" ]; then
    if [ -n "$(fallback_name)" ] && [ -n "${measured["$title|find+cat"]:-}" ]; then
      IFS=$'\t' read -r ratio spread at_load <<<"${measured["$title|find+cat"]}"
      echo "| $work | \`find+cat\` in place of partree (missing) | $ratio | $spread | $at_load | <= $goal | not judged: against the floor of reading every byte |"
      return
    fi
    why="part \"shapes\" left out"
    wanted shapes && why=${shapes_note:-partree missing (see the header)}
    [[ "$title" == *"cold cache"* ]] && [ -n "$drop_refused" ] && wanted shapes && why=$drop_refused
    echo "| $work | the faster \`partree -U\` | | | | <= $goal | not measured: $why |"
    return
  fi
  against="\`partree -U -t $threads -m walk -F\` (faster)"
  IFS=$'\t' read -r ratio spread at_load <<<"$walk"
  if [ -z "$walk" ] || { [ -n "$queue" ] && awk -v q="${queue%%$'\t'*}" -v w="$ratio" 'BEGIN { exit !(q > w) }'; }; then
    against="\`partree -U -t $threads -m queue -F\` (faster)"
    IFS=$'\t' read -r ratio spread at_load <<<"$queue"
  fi
  verdict=$(awk -v r="$ratio" -v t="$goal" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
  echo "| $work | $against | $ratio | $spread | $at_load | <= $goal | $verdict |"
}
for ((i = 0; i < ${#shape_rows[@]}; i += 2)); do
  faster_row "\`varnock -d -r ${shape_rows[i + 1]}\`, cached" "${shape_rows[i]}" 1.10
done
for ((i = 0; i < ${#shape_sequential[@]}; i += 2)); do
  goal_row "\`varnock -j 1 -d -r ${shape_sequential[i + 1]}\`" "\`treefloor\`" \
    "$(sequential_shape_title "${shape_sequential[i]}")" treefloor 1.15
done
for ((i = 0; i < ${#shape_cold[@]}; i += 2)); do
  faster_row "\`varnock -d -r ${shape_cold[i + 1]}\`, cold cache" "$(cold_shape_title "${shape_cold[i]}")" 1.20
done
echo "| each file through another density tool, a recursive rule scan with an entropy rule | | | | | | $other_tools |"
