// The archive reader on real archives, made here with the system's archivers:
// every member once, with its chain, its figures those of its bytes as
// bsdtar extracts them; budgets that stop bombs.
#include "density/unpack.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/reference_histogram.h"
#include "tests/support/text_bytes.h"

namespace {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

void writeFile(const fs::path& name, const std::string& bytes) {
    fs::create_directories(name.parent_path());
    std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A tool that is missing fails the test loudly: the corpus is made here.
void run(const std::string& command) {
    const int status = std::system(("set -e; " + command + " > /dev/null 2>&1").c_str());
    ASSERT_EQ(0, status) << command;
}

std::string output(const std::string& command) {
    std::string bytes;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return bytes;
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) bytes.append(block, got);
    ::pclose(pipe);
    return bytes;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct TempTree {
    fs::path root;
    TempTree() {
        char pattern[] = "/tmp/varnock-unpack-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~TempTree() { fs::remove_all(root); }
};

std::string joined(const std::vector<std::string>& chain) {
    std::string text;
    for (const std::string& name : chain) text += (text.empty() ? "" : "!/") + name;
    return text;
}

std::map<std::string, const UnpackedMember*> byChain(const UnpackOutcome& outcome) {
    std::map<std::string, const UnpackedMember*> members;
    for (const UnpackedMember& member : outcome.members) {
        EXPECT_TRUE(members.emplace(joined(member.chain), &member).second)
            << "twice: " << joined(member.chain);
    }
    return members;
}

void expectFiguresOf(const UnpackedMember& member, const std::string& bytes) {
    ASSERT_EQ(MemberStatus::OK, member.status) << joined(member.chain) << ": " << member.problem;
    EXPECT_EQ(bytes.size(), member.measurement.size) << joined(member.chain);
    EXPECT_EQ(referenceDensity(bytes, DensityMode::ABS), member.measurement.abs) << joined(member.chain);
    EXPECT_EQ(referenceDensity(bytes, DensityMode::CHI), member.measurement.chi) << joined(member.chain);
}

// `length` bytes of `file` from `offset` on.
std::string cut(const fs::path& file, std::uint64_t offset, std::size_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The files put into every archive of the corpus.
struct Corpus : ::testing::Test {
    TempTree tree;
    std::map<std::string, std::string> files{
        {"text.txt", textBytes(20000)},
        {"dir/random.bin", randomBytes(70000, 1)},
        {"dir/deeper/tool.exe", "MZ" + textBytes(3000)},
        {"one.byte", "x"},
    };
    fs::path src() const { return tree.root / "src"; }
    void SetUp() override {
        for (const auto& [name, bytes] : files) writeFile(src() / name, bytes);
        writeFile(src() / "empty", "");
    }
    std::string in(const std::string& name) const { return quoted((tree.root / name).string()); }
};

UnpackOutcome unpack(const fs::path& archive, const UnpackBudget& budget = {}) {
    return unpackFile(fileAtPath(archive.string()), budget, true, true);
}

// Each format: every member once, figures equal to what bsdtar -xO gives.
TEST_F(Corpus, EveryMemberOnceWithTheFiguresOfItsExtractedBytes) {
    const std::string list = "text.txt dir/random.bin dir/deeper/tool.exe one.byte empty";
    const std::string from = "cd " + quoted(src().string()) + " && ";
    const std::vector<std::pair<std::string, std::string>> archives{
        {"a.tar", "tar cf"},
        {"a.tar.gz", "tar czf"},
        {"a.tar.xz", "tar cJf"},
        {"a.tar.zst", "tar --zstd -cf"},
        {"a.tar.bz2", "tar cjf"},
        {"a.cpio", "bsdtar --format cpio -cf"},
        {"a.iso", "bsdtar --format iso9660 -cf"},
        {"a.7z", "7z a -bd"},
        {"a.zip", "zip -q -9"},
        {"a.ar", "ar rcS"},
    };
    for (const auto& [name, command] : archives) {
        SCOPED_TRACE(name);
        // ar keeps no directories: its members are the files' own names.
        const bool flat = name == "a.ar";
        const bool inPlace = name == "a.tar" || name == "a.cpio" || flat;
        std::string members = list;
        if (flat) members = "text.txt dir/random.bin dir/deeper/tool.exe one.byte";
        run(from + command + " " + in(name) + " " + members);
        const UnpackOutcome outcome = unpack(tree.root / name);
        EXPECT_TRUE(outcome.isArchive);
        const auto found = byChain(outcome);
        EXPECT_EQ(flat ? 4u : 5u, found.size());
        for (const auto& [file, bytes] : files) {
            const std::string member = flat ? fs::path(file).filename().string() : file;
            ASSERT_TRUE(found.count(member)) << member;
            const std::string extracted = output("bsdtar -xOf " + in(name) + " " + quoted(member));
            EXPECT_EQ(bytes, extracted) << member;
            expectFiguresOf(*found.at(member), extracted);
            // Where a member's bytes lie in the archive, if the format
            // keeps them whole there: the bytes cut out at that place.
            const UnpackedMember& unpacked = *found.at(member);
            EXPECT_EQ(inPlace, unpacked.hasOffset) << member;
            if (inPlace) {
                EXPECT_EQ(bytes, cut(tree.root / name, unpacked.offset, bytes.size())) << member;
            }
        }
        // Classes from the same statistics as a file's: the random member is
        // unexplained and its bits even, the text structured.
        const Measurement& random = found.at(flat ? "random.bin" : "dir/random.bin")->measurement;
        EXPECT_EQ(FileClass::UNEXPLAINED, random.fileClass);
        EXPECT_NEAR(0.5, random.bits, 0.01);
        EXPECT_EQ(FileClass::STRUCTURED, found.at("text.txt")->measurement.fileClass);
        if (!flat) {
            ASSERT_TRUE(found.count("empty"));
            EXPECT_EQ(MemberStatus::EMPTY, found.at("empty")->status);
        }
        const auto& tool = found.at(flat ? "tool.exe" : "dir/deeper/tool.exe")->measurement;
        EXPECT_EQ(Signature::EXECUTABLE, tool.signature);
        EXPECT_EQ(Signature::OTHER, found.at("text.txt")->measurement.signature);
    }
}

TEST_F(Corpus, ADebianPackageIsReadDownToItsFiles) {
    writeFile(tree.root / "pkg/DEBIAN/control",
              "Package: sample\nVersion: 1.0\nArchitecture: all\nMaintainer: n <n@example.org>\n"
              "Description: sample\n");
    writeFile(tree.root / "pkg/usr/share/sample/random.bin", files.at("dir/random.bin"));
    run("dpkg-deb --root-owner-group -Zxz --build " + in("pkg") + " " + in("sample.deb"));
    const UnpackOutcome outcome = unpack(tree.root / "sample.deb");
    const auto found = byChain(outcome);
    ASSERT_TRUE(found.count("debian-binary"));
    ASSERT_TRUE(found.count("data.tar.xz"));
    ASSERT_TRUE(found.count("control.tar.xz!/./control"));
    const std::string member = "data.tar.xz!/./usr/share/sample/random.bin";
    ASSERT_TRUE(found.count(member));
    expectFiguresOf(*found.at(member), files.at("dir/random.bin"));
    expectFiguresOf(*found.at("data.tar.xz"),
                    output("bsdtar -xOf " + in("sample.deb") + " data.tar.xz"));
}

// A member of a tar inside a tar lies in the outer file where the inner
// tar's own member begins plus its place there; inside a compressed
// archive no member has a place in the file.
TEST_F(Corpus, NestedMembersInPlaceHaveTheirPlaceInTheOuterFile) {
    const std::string from = "cd " + quoted(src().string()) + " && ";
    run(from + "tar cf inner.tar text.txt dir/random.bin && tar cf " + in("outer.tar") +
        " inner.tar one.byte && tar czf " + in("outer.tar.gz") + " inner.tar");
    const auto outer = unpack(tree.root / "outer.tar");
    const auto found = byChain(outer);
    for (const char* member : {"inner.tar!/text.txt", "inner.tar!/dir/random.bin"}) {
        ASSERT_TRUE(found.count(member)) << member;
        const UnpackedMember& unpacked = *found.at(member);
        ASSERT_TRUE(unpacked.hasOffset) << member;
        const std::string bytes = files.at(unpacked.chain.back());
        EXPECT_EQ(bytes, cut(tree.root / "outer.tar", unpacked.offset, bytes.size())) << member;
    }
    const UnpackOutcome compressed = unpack(tree.root / "outer.tar.gz");
    const auto packed = byChain(compressed);
    ASSERT_TRUE(packed.count("inner.tar!/text.txt"));
    EXPECT_FALSE(packed.at("inner.tar")->hasOffset);
    EXPECT_FALSE(packed.at("inner.tar!/text.txt")->hasOffset);
}

// Without a passphrase the data of an encrypted member is not read; the
// names of a 7z with encrypted data come through, those of one with
// encrypted headers do not.
TEST_F(Corpus, EncryptedMembersAreToldSo) {
    const std::string from = "cd " + quoted(src().string()) + " && ";
    run(from + "7z a -bd -psecret " + in("data.7z") + " text.txt dir/random.bin");
    run(from + "7z a -bd -psecret -mhe=on " + in("headers.7z") + " text.txt");
    run(from + "zip -q -P secret " + in("e.zip") + " text.txt dir/random.bin");
    for (const char* name : {"data.7z", "e.zip"}) {
        SCOPED_TRACE(name);
        const UnpackOutcome outcome = unpack(tree.root / name);
        const auto found = byChain(outcome);
        ASSERT_EQ(2u, found.size());
        for (const char* member : {"text.txt", "dir/random.bin"}) {
            ASSERT_TRUE(found.count(member)) << member;
            EXPECT_EQ(MemberStatus::ENCRYPTED, found.at(member)->status) << member;
        }
    }
    const UnpackOutcome headers = unpack(tree.root / "headers.7z");
    ASSERT_EQ(1u, headers.members.size());
    EXPECT_TRUE(headers.members.front().listingFailed);
    EXPECT_TRUE(headers.members.front().chain.empty());
}

// Archives inside archives, nine deep: eight levels are read, the ninth
// member is a limit record, and every level's own bytes are measured.
TEST_F(Corpus, NestedArchivesAreReadDownToTheirDepth) {
    writeFile(tree.root / "n9/leaf.txt", files.at("text.txt"));
    run("cd " + in("n9") + " && tar czf ../l8.tar.gz leaf.txt");
    // Levels alternate between tar.gz and zip.
    const auto name = [](int level) {
        return "l" + std::to_string(level) + (level % 2 || level == 8 ? ".tar.gz" : ".zip");
    };
    for (int level = 7; level >= 0; --level) {
        const std::string inner = name(level + 1);
        const std::string outer = name(level);
        const std::string command = level % 2 ? "tar czf " : "zip -q ";
        run("cd " + in("") + " && " + command + outer + " " + inner + " && rm " + inner);
    }
    const UnpackOutcome outcome = unpack(tree.root / "l0.zip");
    ASSERT_EQ(9u, outcome.members.size());
    std::vector<std::string> chain;
    for (int depth = 1; depth <= 9; ++depth) {
        chain.push_back(depth == 9 ? "leaf.txt" : name(depth));
        const UnpackedMember& member = outcome.members[static_cast<std::size_t>(depth - 1)];
        EXPECT_EQ(chain, member.chain) << depth;
        if (depth < 9) {
            EXPECT_EQ(MemberStatus::OK, member.status) << depth;
        } else {
            EXPECT_EQ(MemberStatus::LIMIT, member.status);
            EXPECT_EQ(UnpackLimit::DEPTH, member.limit);
        }
    }
    // The first member's figures are those of its whole bytes.
    expectFiguresOf(outcome.members[0], output("bsdtar -xOf " + in("l0.zip") + " " + name(1)));
}

// A member is read as an archive by what its bytes begin with (or unpack to),
// whatever the format or filter: one of each inside a tar, each found down to
// its file.
TEST_F(Corpus, AnArchiveOfEveryKindIsFoundAmongTheMembers) {
    const std::string from = "cd " + quoted(src().string()) + " && ";
    std::vector<std::pair<std::string, std::string>> inner{
        {"i.tar", "bsdtar -cf"},          {"i.tar.gz", "bsdtar -zcf"},
        {"i.tar.bz2", "bsdtar -jcf"},     {"i.tar.xz", "bsdtar -Jcf"},
        {"i.tar.lzma", "bsdtar --lzma -cf"}, {"i.tar.zst", "bsdtar --zstd -cf"},
        {"i.tar.lz4", "bsdtar --lz4 -cf"}, {"i.tar.Z", "bsdtar -Zcf"},
        {"i.gnu.tar", "tar --format gnu -cf"}, {"i.v7.tar", "tar --format v7 -cf"},
        {"i.odc.cpio", "bsdtar --format odc -cf"}, {"i.newc.cpio", "bsdtar --format newc -cf"},
        {"i.iso", "bsdtar --format iso9660 -cf"}, {"i.zip", "zip -q"},
        {"i.ar", "ar rcS"},
    };
    std::string names;
    for (const auto& [name, command] : inner) {
        run(from + command + " " + in(name) + " text.txt");
        names += " " + name;
    }
    // Gzip'd: an ISO 9660 image (its signature lies 32 KiB in), and a tar
    // whose first 300 bytes are a gzip stream of their own.
    run("cd " + in("") + " && gzip -c i.iso > i.iso.gz && { head -c 300 i.tar | gzip; tail -c +301 i.tar | gzip; }" +
        " > i.two.tar.gz && true");
    inner.emplace_back("i.iso.gz", "");
    inner.emplace_back("i.two.tar.gz", "");
    names += " i.iso.gz i.two.tar.gz";
    run("cd " + in("") + " && tar cf outer.tar" + names);
    const UnpackOutcome outcome = unpack(tree.root / "outer.tar");
    const auto found = byChain(outcome);
    for (const auto& [name, command] : inner) {
        ASSERT_TRUE(found.count(name + "!/text.txt")) << name;
        expectFiguresOf(*found.at(name + "!/text.txt"), files.at("text.txt"));
    }
    EXPECT_EQ(2 * inner.size(), found.size());
}

// Files that are no archive are no archive, whatever their bytes.
TEST_F(Corpus, OtherFilesAreNoArchives) {
    writeFile(tree.root / "zeros", std::string(8192, '\0'));
    run("gzip -k " + in("src/text.txt"));
    for (const char* name : {"src/text.txt", "src/dir/random.bin", "src/text.txt.gz", "zeros",
                             "src/empty", "missing"}) {
        const UnpackOutcome outcome = unpack(tree.root / name);
        EXPECT_TRUE(outcome.members.empty()) << name;
    }
}

// A tar of `count` empty members, compressed with zstd, made without a file
// per member on disk.
void writeEmptyMembers(const fs::path& name, int count) {
    FILE* pipe = ::popen(("zstd -q -1 -o " + quoted(name.string())).c_str(), "w");
    ASSERT_TRUE(pipe);
    for (int i = 0; i < count; ++i) {
        char header[512] = {};
        std::snprintf(header, 100, "f%07d", i);
        std::memcpy(header + 100, "0000644", 8);
        std::memcpy(header + 124, "00000000000", 12);
        std::memcpy(header + 136, "00000000000", 12);
        header[156] = '0';
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char byte : header) sum += byte;
        std::snprintf(header + 148, 8, "%06o", sum);
        std::fwrite(header, 1, sizeof header, pipe);
    }
    const char end[1024] = {};
    std::fwrite(end, 1, sizeof end, pipe);
    ASSERT_EQ(0, ::pclose(pipe));
}

// A bound of processor time far above what a bomb takes, against one that
// would not stop; the sanitizers slow the reading several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double BOMB_SECONDS = 20.0;
#else
constexpr double BOMB_SECONDS = 2.0;
#endif

// The processor time of the test's process (every thread), which a loaded
// machine does not stretch as it stretches the clock's.
double processorSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Each bomb, made small here, ends soon with a limit record; what came
// before the limit is measured.
TEST_F(Corpus, BombsEndInALimit) {
    // 1000:1 and more: zeros beside a file of text.
    run("head -c 200M /dev/zero > " + in("src/zeros") + " && cd " + in("src") +
        " && tar --zstd -cf ../ratio.tar.zst text.txt zeros && rm zeros");
    // A million members with nothing in them.
    writeEmptyMembers(tree.root / "many.tar.zst", 1000000);
    // 42.zip-style: a zip of 16 zips of 16 zips of 16 zips of a file of zeros.
    run("cd " + in("") + " && head -c 100M /dev/zero > z && zip -q l3.zip z && rm z"
        " && for level in 3 2 1; do for i in $(seq 1 16); do cp l$level.zip c$i.zip; done;"
        " zip -q l$((level - 1)).zip c*.zip && rm c*.zip l$level.zip; done");
    for (const auto& [name, limit] : std::vector<std::pair<std::string, UnpackLimit>>{
             {"ratio.tar.zst", UnpackLimit::RATIO},
             {"many.tar.zst", UnpackLimit::MEMBERS},
             {"l0.zip", UnpackLimit::RATIO}}) {
        SCOPED_TRACE(name);
        const double start = processorSeconds();
        const UnpackOutcome outcome = unpack(tree.root / name);
        EXPECT_LT(processorSeconds() - start, BOMB_SECONDS);
        ASSERT_FALSE(outcome.members.empty());
        const UnpackedMember& last = outcome.members.back();
        EXPECT_EQ(MemberStatus::LIMIT, last.status) << joined(last.chain);
        EXPECT_EQ(limit, last.limit);
        if (name == "ratio.tar.zst") {
            expectFiguresOf(outcome.members.front(), files.at("text.txt"));
        }
        if (name == "many.tar.zst") {
            EXPECT_EQ(UnpackBudget{}.mostMembers + 1, outcome.members.size());
            EXPECT_EQ(MemberStatus::EMPTY, outcome.members.front().status);
        }
    }
}

// The byte budget counts what is unpacked, whatever sizes are declared.
TEST_F(Corpus, TheByteBudgetCountsUnpackedBytes) {
    run("cd " + in("src") + " && tar czf ../a.tar.gz text.txt dir/random.bin");
    UnpackBudget budget;
    budget.mostBytes = 30000;
    const UnpackOutcome outcome = unpack(tree.root / "a.tar.gz", budget);
    ASSERT_EQ(2u, outcome.members.size());
    expectFiguresOf(outcome.members[0], files.at("text.txt"));
    EXPECT_EQ(MemberStatus::LIMIT, outcome.members[1].status);
    EXPECT_EQ(UnpackLimit::BYTES, outcome.members[1].limit);
}

}  // namespace
