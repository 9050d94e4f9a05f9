#!/usr/bin/env python3
"""Builds a small-file tree for bench/run.sh when the shared reference tree
builder is not at hand: FILES files (default 100,000), ten to a directory,
four levels deep, reproducible from a fixed seed.

Sizes: 70 % up to 4 KiB, 20 % 4-16 KiB, 8 % 16-256 KiB, 2 % 256 KiB-1 MiB.
Contents: 40 % text (slices of the system's C headers, or generated words
where there are none), 30 % random bytes, 30 % zero bytes with random islands,
so that every kind of content the histogram meets is there.

Usage: make_tree.py DEST [FILES] [empty]     (empty: every file 0 bytes)
"""
import os
import random
import sys


def text_source(rng):
    chunks = []
    total = 0
    for root, _, names in sorted(os.walk("/usr/include")):
        for name in sorted(names):
            if name.endswith(".h") and total < 8 << 20:
                try:
                    with open(os.path.join(root, name), "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                chunks.append(data)
                total += len(data)
    text = b"".join(chunks)
    if len(text) < 1 << 20:
        words = [b"static", b"int", b"return", b"value", b"struct", b"the", b"(", b")", b";\n"]
        text = b" ".join(rng.choice(words) for _ in range(400000))
    return text


def size_of(rng):
    kind = rng.random()
    if kind < 0.70:
        return rng.randint(0, 4096)
    if kind < 0.90:
        return rng.randint(4096, 16384)
    if kind < 0.98:
        return int(2 ** rng.uniform(14, 18))
    return int(2 ** rng.uniform(18, 20))


def content_of(rng, size, text):
    kind = rng.random()
    if kind < 0.4:
        start = rng.randrange(0, len(text) - size) if size < len(text) else 0
        return text[start:start + size]
    if kind < 0.7:
        return rng.randbytes(size)
    data = bytearray(size)
    for _ in range(size // 512 + 1):
        if size == 0:
            break
        at = rng.randrange(0, size)
        island = rng.randbytes(min(64, size - at))
        data[at:at + len(island)] = island
    return bytes(data)


def main():
    dest = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    empty = len(sys.argv) > 3 and sys.argv[3] == "empty"
    rng = random.Random(13)
    text = b"" if empty else text_source(rng)
    for number in range(files):
        directory = number // 10
        parts = [f"d{(directory // 10 ** level) % 10}" for level in (3, 2, 1, 0)]
        if directory >= 10000:
            parts.insert(0, f"top{directory // 10000}")
        path = os.path.join(dest, *parts)
        if number % 10 == 0:
            os.makedirs(path, exist_ok=True)
        content = b"" if empty else content_of(rng, size_of(rng), text)
        with open(os.path.join(path, f"f{number % 10}.dat"), "wb") as f:
            f.write(content)


main()
