#!/usr/bin/env bash
# bench/classes.sh: how well the classes and the block test tell files and
# blocks apart, on the labelled corpus that tests/corpus/make_corpus.py makes
# with Debian's tools.
#
# Usage: bench/classes.sh [CORPUS_DIR]     (default bench/fixtures/corpus)
#        COST=1 bench/classes.sh           (the cost of the classes instead)
#
# 1. Builds varnock and bench/block_detection.cc (Release) in $BUILD_DIR
#    (default build/bench-classes).
# 2. Makes the corpus unless CORPUS_DIR/labels.tsv is there.
# 3. Prints the confusion matrix: for each kind of file, how many of its
#    files get each class, and the share that gets the right one (compressed:
#    compressed with its container named and valid; encrypted: encrypted and
#    named; damaged (encrypted in place): damaged or unexplained, with a
#    random region starting within one block of the first byte overwritten;
#    raw ciphertext and random data: unexplained; text, programs and plain
#    archives: structured; zeros: constant), and the clean compressed files
#    that hold a random region over 1 % of their bytes.
# With COST=1 it prints what the classes cost instead: `--json` (which works
# out the classes) against the plain `-d`, on the 100,000-file reference tree
# (mktree.py from $SHARED_BENCH, default ../shared/bench, else
# bench/make_tree.py) and on a 1 GiB file of random bytes and one of mixed
# content (1 MiB pieces of text, random bytes, zeros with random islands and
# gzip output in turn), made under $FIXTURES (default bench/fixtures), at the
# default -j: ROUNDS (default 9) interleaved rounds by bench/side_by_side.py,
# median wall and processor time with their spread, the load beside them;
# then the bytes each run reads (read and pread64, counted by strace -f),
# where strace is installed. Run it under the bench lock on a shared machine.
# 4. Prints the block table: at 4 KiB blocks, the share of each format's
#    blocks that the byte chi-square alone and the block test call not
#    random (both at 1 % of random blocks), and the share of random and
#    ciphertext blocks flagged at every block size. With SYSTEM_SET=1 the
#    same table for gzip -9 and zstd -19 of the system's own headers and
#    programs and for the PNG files under /usr/share.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build/bench-classes}"
corpus="${1:-$here/bench/fixtures/corpus}"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVARNOCK_BENCH=ON > /dev/null
cmake --build "$build" -j 4 --target varnock block_detection > /dev/null
varnock="$build/varnock"
[ -x "$varnock" ] || varnock="$(find "$build" -name varnock -type f -perm -u+x | head -1)"
detect="$(find "$build" -name block_detection -type f -perm -u+x | head -1)"

if [ "${COST:-0}" = 1 ]; then
  fixtures="${FIXTURES:-$here/bench/fixtures}"
  mkdir -p "$fixtures"
  tree="$fixtures/tree"
  shared="${SHARED_BENCH:-$here/../shared/bench}"
  [ -d "$shared" ] || shared="$here/../../shared/bench"
  if [ ! -d "$tree" ]; then
    if [ -f "$shared/mktree.py" ]; then python3 "$shared/mktree.py" "$tree" 100000
    else python3 "$here/bench/make_tree.py" "$tree" 100000; fi
  fi
  [ -f "$fixtures/random.bin" ] || head -c 1073741824 /dev/urandom > "$fixtures/random.bin"
  if [ ! -f "$fixtures/mixed.bin" ]; then
    python3 - "$fixtures/mixed.bin" <<'PY'
import os, random, sys, zlib
rng, seed, piece = random.Random(7), bytearray(), 1 << 20
for root, _, names in os.walk("/usr/include"):
    for name in sorted(names):
        if name.endswith(".h"):
            seed += open(os.path.join(root, name), "rb").read()
    if len(seed) > 16 << 20:
        break
seed = bytes(seed)
with open(sys.argv[1], "wb") as out:
    written = kind = 0
    while written < 1 << 30:
        if kind % 4 == 0:
            at = rng.randrange(len(seed) - piece); part = seed[at:at + piece]
        elif kind % 4 == 1:
            part = rng.randbytes(piece)
        elif kind % 4 == 2:
            block, at = bytearray(piece), 0
            while at < piece:
                at += rng.randrange(2048); size = min(rng.randrange(1024), max(piece - at, 0))
                block[at:at + size] = rng.randbytes(size); at += size
            part = bytes(block[:piece])
        else:
            at = rng.randrange(len(seed) - 4 * piece); part = zlib.compress(seed[at:at + 4 * piece], 6)[:piece]
        part = part[:(1 << 30) - written]
        out.write(part); written += len(part); kind += 1
PY
  fi
  rounds="${ROUNDS:-9}"
  echo "== The cost of the classes ($(nproc) processors)"
  python3 "$here/bench/side_by_side.py" "$rounds" "-d tree=$varnock -d -r $tree" "--json tree=$varnock --json -r $tree"
  for file in random mixed; do
    python3 "$here/bench/side_by_side.py" "$rounds" "-d $file=$varnock -d $fixtures/$file.bin" \
      "--json $file=$varnock --json $fixtures/$file.bin"
  done
  if command -v strace > /dev/null; then
    echo "Bytes read (read and pread64):"
    for target in "-r $tree" "$fixtures/random.bin" "$fixtures/mixed.bin"; do
      for mode in -d --json; do
        strace -f -e trace=read,pread64 -o "$build/reads.txt" "$varnock" $mode $target > /dev/null 2>&1
        awk -v what="$mode $target" '/= [0-9]+$/ { bytes += $NF } END { printf "  %-50s %.0f\n", what, bytes }' "$build/reads.txt"
      done
    done
  fi
  exit 0
fi

if [ ! -f "$corpus/labels.tsv" ]; then
  mkdir -p "$corpus"
  python3 "$here/tests/corpus/make_corpus.py" "$corpus"
fi

echo "== Classes on the corpus ($(wc -l < "$corpus/labels.tsv") files, $(nproc) processors)"
"$varnock" --json --profile -r "$corpus" > "$build/corpus.jsonl"
python3 - "$corpus" "$build/corpus.jsonl" <<'PY'
import json, os, sys
corpus, records = sys.argv[1], sys.argv[2]
files = {}
for line in open(records):
    record = json.loads(line)
    if record["type"] == "file":
        data = record["data"]
        files[os.path.relpath(data["path"]["text"], corpus)] = data
CLASSES = ["unexplained", "damaged", "encrypted", "compressed", "structured", "constant"]
RIGHT = {"compressed": {"compressed"}, "encrypted": {"encrypted"}, "damaged": {"damaged", "unexplained"},
         "ciphertext": {"unexplained"}, "random": {"unexplained"}, "text": {"structured"},
         "program": {"structured"}, "structured": {"structured"}, "zeros": {"constant"}}
rows, wrong, noisy = {}, [], []
for line in open(os.path.join(corpus, "labels.tsv")):
    name, kind, fmt, encrypted_from = line.rstrip("\n").split("\t")
    data = files.get(name)
    got = data["class"] if data else "missing"
    container = data.get("container") if data else None
    right = got in RIGHT.get(kind, set())
    if kind in ("compressed", "encrypted"):
        right = right and container is not None and container["valid"] and container["name"] == fmt
    random_regions = [r for r in (data or {}).get("regions") or [] if r["class"] == "random"]
    if kind == "damaged":
        block = (data or {}).get("profile", {}).get("block_size", 4096)
        start = int(encrypted_from)
        right = right and any(r["offset"] <= start + block and r["offset"] + r["length"] > start - block
                              for r in random_regions)
    if kind == "compressed" and data and data["size"]:
        if sum(r["length"] for r in random_regions) > data["size"] / 100:
            noisy.append(name)
    tally = rows.setdefault(kind, {"files": 0, "right": 0, **{c: 0 for c in CLASSES}})
    tally["files"] += 1
    tally["right"] += right
    if got in tally:
        tally[got] += 1
    if not right:
        wrong.append(f"{name} ({kind} {fmt}): {got}, container {container['name'] + ('' if container['valid'] else ' (invalid)') if container else '-'}")
print("| kind | files | " + " | ".join(CLASSES) + " | right |")
print("|---|---:|" + "---:|" * len(CLASSES) + "---:|")
total = right = 0
for kind, tally in sorted(rows.items()):
    total += tally["files"]
    right += tally["right"]
    print(f"| {kind} | {tally['files']} | " + " | ".join(str(tally[c]) for c in CLASSES)
          + f" | {100.0 * tally['right'] / tally['files']:.0f} % |")
print(f"| all | {total} |" + " |" * len(CLASSES) + f" {100.0 * right / total:.0f} % |")
print()
print("Clean compressed files with a random region over 1 % of their bytes:", ", ".join(noisy) or "none")
print("Not right:")
for line in wrong:
    print("  " + line)
PY

echo
echo "== Blocks of the corpus"
"$detect" "$corpus" 4096

if [ "${SYSTEM_SET:-0}" = 1 ]; then
  system="$build/system-set"
  if [ ! -f "$system/labels.tsv" ]; then
    rm -rf "$system" && mkdir -p "$system"
    labels="$system/labels.partial"
    : > "$labels"
    # (The lists are cut by awk, which reads to the end: head would end the
    # pipe early, which pipefail takes for a failure.)
    find /usr/include -name '*.h' -type f | sort | awk 'NR <= 4000' | xargs cat > "$system/headers"
    n=0
    for program in gcc-12 perl python3 git; do
      path="$(command -v "$program" || true)"
      if [ -n "$path" ]; then n=$((n + 1)); cp -L "$path" "$system/program$n"; fi
    done
    for input in "$system"/headers "$system"/program*; do
      gzip -9 -c "$input" > "$input.gz"
      printf '%s\tcompressed\tgzip\t-\n' "$(basename "$input").gz" >> "$labels"
      zstd -19 -q -c "$input" > "$input.zst"
      printf '%s\tcompressed\tzstd -19\t-\n' "$(basename "$input").zst" >> "$labels"
    done
    n=0
    while read -r png; do
      n=$((n + 1)); cp "$png" "$system/image$n.png"
      printf 'image%s.png\tcompressed\tpng\t-\n' "$n" >> "$labels"
    done < <(find /usr/share -name '*.png' -size +40k -type f 2>/dev/null | sort | awk 'NR <= 40')
    openssl rand -out "$system/random" 8388608
    printf 'random\trandom\t-\t-\n' >> "$labels"
    mv "$labels" "$system/labels.tsv"
  fi
  echo
  echo "== Blocks of the system's own files"
  "$detect" "$system" 4096
fi
