// --unpack on real archives made here with the system's archivers: every
// member once in the records, with its chain and the figures of the bytes
// bsdtar extracts; bombs end soon in a limit record under a memory limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#endif

namespace e2e {
namespace {

using nlohmann::json;

// The sanitizers slow the program several times over and reserve terabytes of
// address space for their shadow: there a bomb is given more time, and no
// limit of the address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr double BOMB_SECONDS = SANITIZED ? 20.0 : 2.0;

// The Windows program has no archive library: there --unpack is a problem
// on the command line; the Linux program unpacks.
TEST(UnpackOption, IsRefusedOnlyWhereThereIsNoArchiveLibrary) {
    TempTree tree;
    tree.file("a.txt", "text");
    const RunResult result = run({"-d", "--unpack", "a.txt"}, tree.root);
    if (underWine()) {
        EXPECT_EQ(2, result.status);
        EXPECT_NE(std::string::npos,
                  result.err.find("--unpack: this program was built without an archive library"))
            << result.err;
    } else {
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
    }
}


std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// A tool that is missing fails the test: the corpus is made here.
void shell(const std::string& command) {
    ASSERT_EQ(0, std::system(("set -e; " + command + " > /dev/null 2>&1").c_str())) << command;
}

std::string extracted(const std::string& archive, const std::string& member) {
    std::string bytes;
    FILE* pipe = ::popen(("bsdtar -xOf '" + archive + "' '" + member + "'").c_str(), "r");
    if (!pipe) return bytes;
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) bytes.append(block, got);
    ::pclose(pipe);
    return bytes;
}

// The two densities as the program works them out, term by term.
std::pair<double, double> densities(const std::string& bytes) {
    double counts[256] = {};
    for (unsigned char byte : bytes) counts[byte] += 1.0;
    const double length = static_cast<double>(bytes.size());
    const double ideal = length / 256.0;
    double abs = 0.0;
    double chi = 0.0;
    for (double count : counts) {
        const double distance = count - ideal;
        abs = abs + std::fabs(distance);
        chi = chi + distance * distance;
    }
    return {abs / length, chi / length};
}

std::vector<json> fileRecords(const std::string& out) {
    std::vector<json> records;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const json record = json::parse(out.substr(at, end - at));
        if (record["type"] == "file") records.push_back(record["data"]);
        at = end + 1;
    }
    return records;
}

// "outer!/inner!/..." of a record, from its path and member chain.
std::string chainOf(const json& record) {
    std::string text = record["path"]["text"];
    if (record.contains("member")) {
        for (const json& name : record["member"]) text += "!/" + name["text"].get<std::string>();
    }
    return text;
}

std::map<std::string, json> byChain(const std::vector<json>& records) {
    std::map<std::string, json> found;
    for (const json& record : records) {
        EXPECT_TRUE(found.emplace(chainOf(record), record).second) << "twice: " << chainOf(record);
    }
    return found;
}

struct UnpackCorpus : ::testing::Test {
    TempTree tree;
    const std::string text = [] {
        std::string lines;
        for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + " of some text\n";
        return lines;
    }();
    const std::string random = randomBytes(50000, 7);
    void SetUp() override {
        if (underWine()) GTEST_SKIP() << "not run under Wine: the Windows program cannot unpack";
        tree.file("src/text.txt", text);
        tree.file("src/dir/random.bin", random);
    }
    std::string at(const std::string& relative) const { return tree.path(relative); }
};

TEST_F(UnpackCorpus, EveryMemberIsRecordedOnceWithTheFiguresOfItsBytes) {
    const std::string src = "cd '" + at("src") + "' && ";
    shell(src + "tar cf ../a.tar text.txt dir/random.bin");
    shell(src + "tar czf ../a.tar.gz text.txt dir/random.bin");
    shell(src + "tar cJf ../a.tar.xz text.txt dir/random.bin");
    shell(src + "tar --zstd -cf ../a.tar.zst text.txt dir/random.bin");
    shell(src + "7z a -bd ../a.7z text.txt dir/random.bin");
    shell(src + "7z a -bd -psecret ../locked.7z text.txt dir/random.bin");
    tree.file("pkg/DEBIAN/control",
              "Package: sample\nVersion: 1.0\nArchitecture: all\nMaintainer: n <n@example.org>\n"
              "Description: sample\n");
    tree.file("pkg/usr/share/sample/random.bin", random);
    shell("dpkg-deb --root-owner-group --build '" + at("pkg") + "' '" + at("sample.deb") + "'");
    shell("rm -r '" + at("pkg") + "'");
    // Nine levels: l0.tar.gz holds l1.tar.gz ... l8.tar.gz holds leaf.txt.
    shell("cd '" + at("") + "' && cp src/text.txt leaf.txt && tar czf l8.tar.gz leaf.txt && rm leaf.txt"
          " && for i in 7 6 5 4 3 2 1 0; do tar czf l$i.tar.gz l$((i + 1)).tar.gz;"
          " rm l$((i + 1)).tar.gz; done");

    const RunResult result = run({"--unpack", "--json", "-r", "-j", "4", "."}, tree.root);
    EXPECT_EQ(0, result.status) << result.err;
    const auto found = byChain(fileRecords(result.out));
    for (const char* archive : {"a.tar", "a.tar.gz", "a.tar.xz", "a.tar.zst", "a.7z"}) {
        for (const char* member : {"text.txt", "dir/random.bin"}) {
            const std::string chain = std::string("./") + archive + "!/" + member;
            ASSERT_TRUE(found.count(chain)) << chain;
            const json& record = found.at(chain);
            const std::string bytes = extracted(at(archive), member);
            EXPECT_EQ("ok", record["status"]) << chain;
            EXPECT_EQ(bytes.size(), record["size"].get<std::size_t>()) << chain;
            const auto [abs, chi] = densities(bytes);
            EXPECT_EQ(abs, record["abs"].get<double>()) << chain;
            EXPECT_EQ(chi, record["chi"].get<double>()) << chain;
        }
    }
    for (const char* member : {"text.txt", "dir/random.bin"}) {
        const std::string chain = std::string("./locked.7z!/") + member;
        ASSERT_TRUE(found.count(chain)) << chain;
        EXPECT_EQ("encrypted", found.at(chain)["status"]) << chain;
        EXPECT_TRUE(found.at(chain)["abs"].is_null());
    }
    const std::string debMember = "./sample.deb!/data.tar.xz!/./usr/share/sample/random.bin";
    ASSERT_TRUE(found.count(debMember));
    EXPECT_EQ(densities(random).first, found.at(debMember)["abs"].get<double>());
    std::string chain = "./l0.tar.gz";
    for (int level = 1; level <= 8; ++level) {
        chain += "!/l" + std::to_string(level) + ".tar.gz";
        ASSERT_TRUE(found.count(chain)) << chain;
        EXPECT_EQ("ok", found.at(chain)["status"]) << chain;
    }
    chain += "!/leaf.txt";
    ASSERT_TRUE(found.count(chain)) << chain;
    EXPECT_EQ("limit", found.at(chain)["status"]);
    // A member with an offset lies there whole: the bytes cut out at it have
    // its figures (tar and ar keep members in place; nothing that a filter
    // unpacks has a place in the file).
    int placed = 0;
    for (const auto& [name, record] : found) {
        if (!record.contains("member") || record["offset"].is_null()) continue;
        ++placed;
        EXPECT_EQ(std::string::npos, name.find(".gz!/")) << name;
        EXPECT_EQ(std::string::npos, name.find(".7z!/")) << name;
        std::ifstream in(at(record["path"]["text"].get<std::string>().substr(2)), std::ios::binary);
        in.seekg(record["offset"].get<std::streamoff>());
        std::string bytes(record["size"].get<std::size_t>(), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(densities(bytes).first, record["abs"].get<double>()) << name;
    }
    EXPECT_EQ(5, placed);  // a.tar's two, sample.deb's three
    // Besides the members: the files of the tree, each once.
    EXPECT_TRUE(found.count("./src/dir/random.bin"));
    EXPECT_TRUE(found.count("./a.tar.zst"));
}

// The text report names a member PATH!/MEMBER, and the rules apply to it by
// its own name.
TEST_F(UnpackCorpus, TheTextReportNamesMembersAfterTheirArchive) {
    shell("cd '" + at("src") + "' && tar czf ../a.tar.gz text.txt dir/random.bin");
    const RunResult result = run({"--unpack", "-d", "-s", "bin,gz", "a.tar.gz"}, tree.root);
    EXPECT_EQ(0, result.status) << result.err;
    const std::string density = [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%.10f", densities(random).first);
        return std::string(text, 7);
    }();
    EXPECT_EQ(0u, result.out.find(density + "|a.tar.gz!/dir/random.bin\r\n")) << visible(result.out);
    EXPECT_EQ(std::string::npos, result.out.find("text.txt")) << visible(result.out);
}

// A shard's records of members left unread (a budget, encryption without
// raw bytes, encryption with them) merge into the same records.
TEST_F(UnpackCorpus, ShardsOfUnreadMembersMergeIntoTheSameRecords) {
    const std::string src = "cd '" + at("src") + "' && ";
    shell(src + "zip -q -P secret ../locked.zip text.txt dir/random.bin");
    shell(src + "7z a -bd -psecret ../locked.7z text.txt");
    shell("cd '" + at("") + "' && cp src/text.txt leaf.txt && tar cf l9.tar leaf.txt && rm leaf.txt"
          " && for i in 8 7 6 5 4 3 2 1 0; do tar cf l$i.tar l$((i + 1)).tar; rm l$((i + 1)).tar; done");
    const RunResult shard = run({"--shard", "0/1", "--unpack", "--json", "-r", "."}, tree.root);
    ASSERT_EQ(0, shard.status) << shard.err;
    tree.file("shard.json", shard.out);
    const RunResult merged = run({"--merge", "shard.json", "--json"}, tree.root);
    ASSERT_EQ(0, merged.status) << merged.err;
    std::vector<json> before = fileRecords(shard.out);
    std::erase_if(before, [](const json& record) { return chainOf(record) == "./shard.json"; });
    const std::vector<json> after = fileRecords(merged.out);
    std::map<std::string, int> statuses;
    for (const json& record : before) ++statuses[record["status"].get<std::string>()];
    EXPECT_EQ(3, statuses["encrypted"]);
    EXPECT_EQ(1, statuses["limit"]);
    EXPECT_EQ(before, after);
}

double secondsOf(const std::chrono::steady_clock::duration& duration) {
    return std::chrono::duration<double>(duration).count();
}

// The processor time (user and system) of the children waited for so far.
double childrenProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The program's standard output and exit status, run under a limit of its
// address space (prlimit --as, as ulimit -v sets it).
std::pair<std::string, int> runUnderMemoryLimit(const std::string& directory,
                                                const std::string& arguments) {
    std::string out;
    const std::string limit = SANITIZED ? "" : "prlimit --as=536870912 -- ";
    const std::string command =
        "cd '" + directory + "' && exec " + limit + "'" + binary() + "' " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {out, -1};
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, got);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A zip of `count` empty stored members, with the zip64 end records that a
// count above 65535 takes.
std::string zipOfEmptyMembers(std::uint32_t count) {
    std::string local;
    std::string central;
    for (std::uint32_t i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%07u", i);
        const std::uint64_t offset = local.size();
        putLittle(local, 0x04034b50, 4);
        putLittle(local, 20, 2);
        for (int field : {2, 2, 2, 2, 4, 4, 4}) putLittle(local, 0, field);  // flags .. sizes
        putLittle(local, 8, 2);
        putLittle(local, 0, 2);
        local += name;
        putLittle(central, 0x02014b50, 4);
        putLittle(central, 20, 2);
        putLittle(central, 20, 2);
        for (int field : {2, 2, 2, 2, 4, 4, 4}) putLittle(central, 0, field);
        putLittle(central, 8, 2);
        for (int field : {2, 2, 2, 2, 4}) putLittle(central, 0, field);  // extra .. attributes
        putLittle(central, offset, 4);
        central += name;
    }
    std::string zip = local + central;
    const std::uint64_t zip64End = zip.size();
    putLittle(zip, 0x06064b50, 4);
    putLittle(zip, 44, 8);
    putLittle(zip, 45, 2);
    putLittle(zip, 45, 2);
    putLittle(zip, 0, 4);
    putLittle(zip, 0, 4);
    putLittle(zip, count, 8);
    putLittle(zip, count, 8);
    putLittle(zip, central.size(), 8);
    putLittle(zip, local.size(), 8);
    putLittle(zip, 0x07064b50, 4);
    putLittle(zip, 0, 4);
    putLittle(zip, zip64End, 8);
    putLittle(zip, 1, 4);
    putLittle(zip, 0x06054b50, 4);
    for (int field : {2, 2}) putLittle(zip, 0, field);
    putLittle(zip, 0xFFFF, 2);
    putLittle(zip, 0xFFFF, 2);
    putLittle(zip, central.size(), 4);
    putLittle(zip, local.size(), 4);
    putLittle(zip, 0, 2);
    return zip;
}

// Each bomb, beside a plain file, under a 512 MB address-space limit: the
// run ends within 2 s of processor time (a bound far above what it takes,
// against a run that would not stop; the time on the clock is what a busy
// machine stretches), with a limit record, and the plain file measured.
TEST_F(UnpackCorpus, BombsEndSoonInALimitRecord) {
    shell("cd '" + at("") + "' && mkdir ratio nest many"
          // 1000:1 and more.
          " && head -c 100M /dev/zero > zeros && tar --zstd -cf ratio/bomb.tar.zst zeros && rm zeros"
          // 42.zip-style: zips of 16 zips, three levels, over 100 MiB of zeros
          // (named .bin, which zip compresses, as it would not a .zip).
          " && cd nest && head -c 100M /dev/zero > z && zip -q n3.zip z && rm z"
          " && for level in 3 2 1; do for i in $(seq 1 16); do cp n$level.zip c$i.bin; done;"
          " zip -q n$((level - 1)).zip c*.bin && rm c*.bin n$level.zip; done && mv n0.zip bomb.zip"
          // A million members with nothing in them: 512-byte headers.
          " && cd ../many && python3 -c \"import sys,tarfile\n"
          "out=sys.stdout.buffer\n"
          "h=tarfile.TarInfo('f0000000').tobuf(tarfile.USTAR_FORMAT)*1000\n"
          "for i in range(1000):\n"
          " out.write(h)\n"
          "out.write(bytes(1024))\" | zstd -q -1 -o bomb.tar.zst");
    // A million members in a zip's central directory.
    tree.file("zipped/bomb.zip", zipOfEmptyMembers(1000000));
    // Overlapping entries: 2000 local headers, each entry's deflated data a
    // stored block that quotes the next header, then the data of the next
    // entry, down to 4 MiB of zeros that all of them end in: 8 GiB
    // unpacked from 190 KB, each entry a zip of the next (its bytes begin
    // with the next local header).
    tree.file("overlap/make.py",
              "import struct, sys, zlib\n"
              "N = 2000\n"
              "tail = bytes(4 << 20)\n"
              "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
              "data = c.compress(tail) + c.flush()\n"
              "prefix = b''\n"
              "entries = []\n"
              "for i in range(N - 1, -1, -1):\n"
              "    name = b'%06d' % i\n"
              "    crc = zlib.crc32(tail, zlib.crc32(prefix))\n"
              "    size = len(prefix) + len(tail)\n"
              "    header = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(data), size,"
              " len(name), 0) + name\n"
              "    entries.append((name, crc, len(data), size, header))\n"
              "    if i > 0:\n"
              "        data = struct.pack('<BHH', 0, len(header), len(header) ^ 0xFFFF) + header + data\n"
              "        prefix = header + prefix\n"
              "entries.reverse()\n"
              "body = entries[0][4] + data\n"
              "central = b''\n"
              "offset = 0\n"
              "for name, crc, packed, size, header in entries:\n"
              "    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, packed,"
              " size, len(name), 0, 0, 0, 0, 0, offset) + name\n"
              "    offset += len(header) + 5\n"
              "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, N, N, len(central), len(body), 0)\n"
              "sys.stdout.buffer.write(body + central + end)\n");
    shell("cd '" + at("overlap") + "' && python3 make.py > bomb.zip && rm make.py");
    for (const char* bomb : {"ratio/bomb.tar.zst", "nest/bomb.zip", "many/bomb.tar.zst", "zipped/bomb.zip",
                             "overlap/bomb.zip"}) {
        SCOPED_TRACE(bomb);
        const std::string directory = std::string(bomb).substr(0, std::string(bomb).find('/'));
        tree.file(directory + "/plain.bin", random);
        const auto start = std::chrono::steady_clock::now();
        const double processorBefore = childrenProcessorSeconds();
        const auto [out, status] = runUnderMemoryLimit(tree.root, "--unpack --json -r " + directory);
        EXPECT_LT(childrenProcessorSeconds() - processorBefore, BOMB_SECONDS)
            << secondsOf(std::chrono::steady_clock::now() - start) << " s on the clock";
        // (an overlapping entry read as a zip breaks off where the next
        // header stands in for data: a problem of the run)
        EXPECT_EQ(std::string(bomb) == "overlap/bomb.zip" ? 1 : 0, status);
        bool limit = false;
        bool plain = false;
        bool archive = false;
        for (const json& record : fileRecords(out)) {
            const std::string chain = chainOf(record);
            if (chain.find(std::string(bomb) + "!/") == 0 && record["status"] == "limit") limit = true;
            if (chain == bomb) archive = record["status"] == "ok";
            if (chain == directory + "/plain.bin") plain = record["status"] == "ok";
        }
        // A member that could not be read is told by its names.
        for (std::size_t at = out.find("{\"type\":\"error\""); at != std::string::npos;
             at = out.find("{\"type\":\"error\"", at + 1)) {
            const json record = json::parse(out.substr(at, out.find('\n', at) - at));
            EXPECT_EQ(std::string::npos, record["data"]["path"]["text"].get<std::string>().find('\0'))
                << record.dump();
        }
        EXPECT_TRUE(limit) << out.substr(0, 2000);
        EXPECT_TRUE(archive);
        EXPECT_TRUE(plain);
    }
}

}  // namespace
}  // namespace e2e
