#!/usr/bin/env python3
"""Writes a labelled corpus of files made with Debian's own tools.

    make_corpus.py OUTDIR

OUTDIR/labels.tsv then holds one line per file, tab-separated:
    file  kind  format  encrypted_from
kind: compressed, encrypted, damaged (a container with parts encrypted in
place), ciphertext (raw, no header), random, text, program, zeros,
structured (an archive or sound that does not compress).
format: the container name the file is of ("-" for none); for damaged files
the format of the file before its bytes were overwritten.
encrypted_from: the offset of the first byte overwritten in place, else "-".

Files are 8 KiB to 8 MiB. Every tool must be there: a missing one ends the
script with status 2 and its name, never a smaller corpus.
"""

import array
import itertools
import os
import random
import shutil
import struct
import subprocess
import sys
import math

TOOLS = ["gzip", "bzip2", "xz", "zstd", "lz4", "zip", "7z", "cjpeg", "cwebp", "dwebp", "lame",
         "flac", "oggenc", "gpg", "gpgconf", "age", "age-keygen", "cryptsetup", "openssl", "qpdf", "dpkg-deb"]

SMALLEST = 8 << 10
LARGEST = 8 << 20


def run(*command, stdin=None, cwd=None):
    subprocess.run(command, check=True, stdin=stdin, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def output_of(*command, data=None):
    return subprocess.run(command, check=True, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


def random_bytes(count):
    """Bytes from `openssl rand`, in pieces it takes."""
    parts = []
    while count > 0:
        piece = min(count, 1 << 20)
        parts.append(output_of("openssl", "rand", str(piece)))
        count -= piece
    return b"".join(parts)


def text(size, seed):
    """Words drawn from a vocabulary with a Zipf-like spread, in lines."""
    rng = random.Random(seed)
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    vocabulary = ["".join(rng.choice(letters[:12 + i % 14]) for _ in range(2 + i % 9))
                  for i in range(4000)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(len(vocabulary))))
    words = rng.choices(vocabulary, cum_weights=cumulative, k=size // 4 + 16)
    out, at = [], 0
    while at < len(words):
        count = 4 + (at * 7919) % 11
        out.append(" ".join(words[at:at + count]) + ".\n")
        at += count
    data = "".join(out).encode()
    while len(data) < size:
        data += data
    return data[:size]


def image_ppm(width, height, seed):
    """A picture of smooth shapes and some noise, as a binary PPM: the shapes
    worked out on a grid of 4 by 4 pixels, the noise on every pixel."""
    rng = random.Random(seed)
    centres = [(rng.random() * width, rng.random() * height, rng.random() * 255) for _ in range(4)]
    grid = {}
    for y in range(0, height, 4):
        for x in range(0, width, 4):
            r = g = b = 0.0
            for cx, cy, level in centres:
                d = math.hypot(x - cx, y - cy)
                r += level * math.exp(-d / (width / 3))
                g += (255 - level) * math.exp(-d / (width / 4))
                b += math.sin(d / 7.0) * 40
            grid[x, y] = (int(r), int(g), int(b) + 128)
    noise = rng.randbytes(width * height)
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            shade = noise[y * width + x] % 13 - 6
            rows += bytes(max(0, min(255, v + shade)) for v in grid[x - x % 4, y - y % 4])
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(rows)


def audio_pcm(seconds, seed):
    """16-bit stereo at 44.1 kHz: a few tones (a second of them, repeated)
    and fresh noise on every sample."""
    rng = random.Random(seed)
    rate = 44100
    tones = [(rng.uniform(110, 880), rng.uniform(0.1, 0.3)) for _ in range(3)]
    second = [sum(a * math.sin(2 * math.pi * f * n / rate) for f, a in tones) * 30000
              for n in range(rate)]
    noise = rng.randbytes(int(seconds * rate))
    samples = array.array("h")
    for n in range(int(seconds * rate)):
        value = int(second[n % rate]) + noise[n] * 4 - 512
        value = max(-32768, min(32767, value))
        samples.append(value)
        samples.append(value // 2)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


def wav_of(pcm):
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" + struct.pack("<I", len(pcm))
    return header + pcm


def minimal_pdf(pages, seed):
    """A PDF of `pages` pages of text, written plainly; qpdf compresses it."""
    words = text(pages * 1800, seed).decode().split("\n")
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join("%d 0 R" % (3 + 2 * i) for i in range(pages))
    objects.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)).encode())
    for page in range(pages):
        lines = words[page * 20:(page + 1) * 20]
        stream = "BT /F1 10 Tf 40 800 Td " + " ".join("(%s) Tj 0 -14 Td" % l for l in lines) + " ET"
        objects.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                        "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont "
                        "/Helvetica >> >> >> >>" % (4 + 2 * page)).encode())
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream.encode()))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


class Corpus:
    def __init__(self, directory):
        self.directory = os.path.abspath(directory)
        self.work = os.path.join(directory, "work")
        os.makedirs(self.work, exist_ok=True)
        self.labels = []

    def path(self, name):
        return os.path.join(self.directory, name)

    def scratch(self, name, data=None):
        path = os.path.join(self.work, name)
        if data is not None:
            with open(path, "wb") as out:
                out.write(data)
        return path

    def add(self, name, kind, fmt, encrypted_from="-"):
        size = os.path.getsize(self.path(name))
        if not SMALLEST <= size <= LARGEST:
            raise SystemExit("corpus file %s is %d bytes, outside 8 KiB to 8 MiB" % (name, size))
        self.labels.append((name, kind, fmt, str(encrypted_from)))

    def keep(self, name, data, kind, fmt):
        with open(self.path(name), "wb") as out:
            out.write(data)
        self.add(name, kind, fmt)

    def keep_file(self, source, name, kind, fmt):
        shutil.move(source, self.path(name))
        self.add(name, kind, fmt)

    def write_labels(self):
        with open(self.path("labels.tsv"), "w") as out:
            for row in self.labels:
                out.write("\t".join(row) + "\n")
        shutil.rmtree(self.work)


def make_compressed(corpus, inputs):
    for label, data in inputs:
        source = corpus.scratch(label, data)
        for tool, suffix, args in [("gzip", "gz", ["-9"]), ("bzip2", "bz2", []), ("xz", "xz", []),
                                   ("zstd", "zst", ["-q", "-3"]), ("zstd", "zst19", ["-q", "-19"]),
                                   ("lz4", "lz4", ["-q"]), ("lz4", "lz4l", ["-q", "-l"])]:
            out = output_of(tool, *args, "-c", source)
            fmt = {"gz": "gzip", "bz2": "bzip2", "zst19": "zstd", "zst": "zstd", "lz4l": "lz4"}.get(suffix, suffix)
            corpus.keep("%s.%s" % (label, suffix), out, "compressed", fmt)
        corpus.keep(label + ".ctr", output_of("openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", "22" * 16,
                                              "-iv", "33" * 16, "-in", source), "ciphertext", "-")
        zipped = corpus.path(label + ".zip")
        run("zip", "-q", "-j", zipped, source)
        corpus.add(label + ".zip", "compressed", "zip")
        seven = corpus.path(label + ".7z")
        run("7z", "a", "-bd", "-y", seven, source)
        corpus.add(label + ".7z", "compressed", "7z")


def make_family(corpus, data):
    """jar, docx and odt: zip files whose members tell the kind."""
    root = corpus.scratch("family")
    for kind, members in [
        ("jar", [("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\n"), ("a/Main.class", data[:60000])]),
        ("docx", [("[Content_Types].xml", b"<Types/>"), ("word/document.xml", data[:90000])]),
        ("odt", [("mimetype", b"application/vnd.oasis.opendocument.text"), ("content.xml", data[:90000])]),
    ]:
        folder = os.path.join(root, kind)
        for name, content in members:
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(content)
        target = corpus.path("family." + kind)
        first = members[0][0]
        # The first member stored, as the format asks of the OpenDocument mimetype.
        run("zip", "-q", "-X", "-0", target, first, cwd=folder)
        run("zip", "-q", "-X", "-r", target, *[m for m, _ in members[1:]], cwd=folder)
        corpus.add("family." + kind, "compressed", kind)


def make_deb(corpus, data):
    root = corpus.scratch("debroot")
    os.makedirs(os.path.join(root, "DEBIAN"), exist_ok=True)
    os.makedirs(os.path.join(root, "usr/share/doc/sample"), exist_ok=True)
    with open(os.path.join(root, "DEBIAN/control"), "w") as out:
        out.write("Package: sample\nVersion: 1.0\nArchitecture: all\nMaintainer: nobody <n@example.org>\n"
                  "Description: a sample\n")
    with open(os.path.join(root, "usr/share/doc/sample/notes"), "wb") as out:
        out.write(data)
    run("dpkg-deb", "--root-owner-group", "-b", root, corpus.path("sample.deb"))
    corpus.add("sample.deb", "compressed", "deb")


def make_media(corpus):
    for index, (width, height) in enumerate([(320, 240), (480, 360), (800, 600)]):
        ppm = corpus.scratch("image%d.ppm" % index, image_ppm(width, height, index))
        corpus.keep("image%d.jpg" % index, output_of("cjpeg", "-quality", "92", ppm), "compressed", "jpeg")
        corpus.keep("image%d-progressive.jpg" % index,
                    output_of("cjpeg", "-quality", "85", "-progressive", "-restart", "4", ppm),
                    "compressed", "jpeg")
        webp = corpus.path("image%d.webp" % index)
        run("cwebp", "-quiet", "-q", "90", ppm, "-o", webp)
        corpus.add("image%d.webp" % index, "compressed", "webp")
        if index > 0:
            run("dwebp", "-quiet", webp, "-o", corpus.path("image%d.png" % index))
            corpus.add("image%d.png" % index, "compressed", "png")
    for index, seconds in enumerate([1.0, 8.0, 24.0]):
        pcm = corpus.scratch("sound%d.wav" % index, wav_of(audio_pcm(seconds, index)))
        run("lame", "--quiet", "-b", "128", pcm, corpus.path("sound%d.mp3" % index))
        corpus.add("sound%d.mp3" % index, "compressed", "mp3")
        run("oggenc", "-Q", "-q", "4", "-o", corpus.path("sound%d.ogg" % index), pcm)
        corpus.add("sound%d.ogg" % index, "compressed", "ogg")
        if seconds <= 8.0:
            run("flac", "-s", "-f", "-o", corpus.path("sound%d.flac" % index), pcm)
            corpus.add("sound%d.flac" % index, "compressed", "flac")


def make_pdfs(corpus):
    for index, pages in enumerate([30, 200]):
        plain = corpus.scratch("doc%d.pdf" % index, minimal_pdf(pages, 100 + index))
        run("qpdf", "--object-streams=generate", "--compress-streams=y", plain, corpus.path("doc%d.pdf" % index))
        corpus.add("doc%d.pdf" % index, "compressed", "pdf")
        run("qpdf", "--encrypt", "user", "owner", "256", "--", plain, corpus.path("doc%d-enc.pdf" % index))
        corpus.add("doc%d-enc.pdf" % index, "encrypted", "pdf")


def make_encrypted(corpus, inputs):
    home = corpus.scratch("gnupg")
    os.makedirs(home, mode=0o700, exist_ok=True)
    gpg = ["gpg", "--homedir", home, "--batch", "--yes", "--quiet", "--pinentry-mode", "loopback",
           "--passphrase", "secret"]
    run(*gpg, "--quick-gen-key", "corpus@example.org", "future-default", "default", "never")
    identity = corpus.scratch("age.key")
    run("age-keygen", "-o", identity)
    recipient = [line.split(": ")[1] for line in open(identity) if line.startswith("# public key")][0].strip()
    for label, data in inputs:
        source = corpus.scratch(label, data)
        name = label + ".gpg"
        run(*gpg, "--symmetric", "-o", corpus.path(name), source)
        corpus.add(name, "encrypted", "openpgp")
        name = label + ".pub.gpg"
        run(*gpg, "--encrypt", "-r", "corpus@example.org", "--compress-algo", "none", "-o",
            corpus.path(name), source)
        corpus.add(name, "encrypted", "openpgp")
        name = label + ".age"
        run("age", "-r", recipient, "-o", corpus.path(name), source)
        corpus.add(name, "encrypted", "age")
        for cipher in ["aes-256-cbc", "aes-128-ctr"]:
            name = "%s.%s.enc" % (label, cipher)
            run("openssl", "enc", "-" + cipher, "-pbkdf2", "-salt", "-pass", "pass:secret", "-in", source,
                "-out", corpus.path(name))
            corpus.add(name, "encrypted", "openssl-enc")
        name = label + ".enc.zip"
        run("zip", "-q", "-j", "-P", "secret", corpus.path(name), source)
        corpus.add(name, "encrypted", "zip")
        for headers in ["off", "on"]:
            name = "%s.enc-%s.7z" % (label, headers)
            run("7z", "a", "-bd", "-y", "-psecret", "-mhe=" + headers, corpus.path(name), source)
            corpus.add(name, "encrypted", "7z")
        # Raw ciphertext: the same text, no header.
        corpus.keep(label + ".raw", output_of("openssl", "enc", "-aes-256-ctr", "-nosalt", "-K", "00" * 32,
                                              "-iv", "11" * 16, "-in", source), "ciphertext", "-")
    key = corpus.scratch("luks.key", b"corpus key file\n")
    for version, megabytes in [("luks1", 3), ("luks2", 8)]:
        name = "volume.%s" % version
        with open(corpus.path(name), "wb") as out:
            out.truncate(megabytes << 20)
        run("cryptsetup", "luksFormat", "--batch-mode", "--type", version, "--key-file", key,
            "--pbkdf-force-iterations", "1000", *(["--pbkdf", "pbkdf2"] if version == "luks2" else []),
            *(["--luks2-metadata-size", "16k", "--luks2-keyslots-size", "1m"] if version == "luks2" else []),
            corpus.path(name))
        corpus.add(name, "encrypted", version)
    # The agent gpg started for the keys ends with the corpus, taking its sockets.
    run("gpgconf", "--homedir", home, "--kill", "gpg-agent")


def encrypt_in_place(corpus, name, mode):
    """A copy of `name` with parts overwritten by random bytes: the head, every
    other 16 KiB chunk from the second on, or everything after the first KiB."""
    data = bytearray(open(corpus.path(name), "rb").read())
    chunk = 16 << 10
    if mode == "head":
        spans = [(0, 4096)]
    elif mode == "chunks":
        spans = [(at, min(chunk, len(data) - at)) for at in range(chunk, len(data), 2 * chunk)]
    else:
        spans = [(1024, len(data) - 1024)]
    for at, length in spans:
        data[at:at + length] = random_bytes(length)
    target = "%s.%s-encrypted" % (name, mode)
    with open(corpus.path(target), "wb") as out:
        out.write(data)
    fmt = dict((row[0], row[2]) for row in corpus.labels)[name]
    corpus.add(target, "damaged", fmt, spans[0][0])


def make_plain(corpus):
    for size in [8 << 10, 64 << 10, 1 << 20]:
        corpus.keep("random-%d" % size, random_bytes(size), "random", "-")
    for size in [10 << 10, 300 << 10, 3 << 20]:
        corpus.keep("text-%d.txt" % size, text(size, size), "text", "-")
        corpus.keep("zeros-%d" % size, bytes(size), "zeros", "-")
        corpus.keep("random-%d" % size, random_bytes(size), "random", "-")
    corpus.keep("random-8m", random_bytes(LARGEST), "random", "-")
    programs = [p for p in ["/usr/bin/openssl", "/usr/bin/gpg", "/usr/bin/xz", "/usr/bin/zstd"]
                if os.path.exists(p) and SMALLEST <= os.path.getsize(p) <= LARGEST]
    for program in programs:
        name = "program-" + os.path.basename(program)
        shutil.copyfile(program, corpus.path(name))
        corpus.add(name, "program", "elf")
    tarred = corpus.path("texts.tar")
    run("tar", "-cf", tarred, "-C", corpus.directory, "text-10240.txt", "text-307200.txt")
    corpus.add("texts.tar", "structured", "tar")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        sys.stderr.write("make_corpus.py: missing tools: %s\n" % " ".join(missing))
        sys.exit(2)
    corpus = Corpus(sys.argv[1])
    mixed = text(200 << 10, 7) + random.Random(8).randbytes(40 << 10) + text(200 << 10, 9)
    inputs = [("small", text(40 << 10, 1)), ("medium", text(600 << 10, 2)), ("large", text(3 << 20, 3)),
              ("mixed", mixed)]
    make_compressed(corpus, inputs)
    make_family(corpus, text(200 << 10, 4))
    make_deb(corpus, text(300 << 10, 5))
    make_media(corpus)
    make_pdfs(corpus)
    make_encrypted(corpus, [("secret-small", text(30 << 10, 11)), ("secret-large", text(2 << 20, 12))])
    make_plain(corpus)
    for name in ["medium.gz", "medium.xz", "medium.zst19", "medium.bz2", "medium.lz4", "medium.zip",
                 "medium.7z", "image2.jpg", "image2.png", "image2.webp", "sound2.mp3", "sound2.ogg",
                 "sound1.flac", "doc1.pdf", "sample.deb"]:
        for mode in ["head", "chunks", "tail"]:
            if os.path.getsize(corpus.path(name)) > (40 << 10):
                encrypt_in_place(corpus, name, mode)
    corpus.write_labels()


if __name__ == "__main__":
    main()
