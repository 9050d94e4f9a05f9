// The executable readers on programs that the build compiled, held against
// what readelf and the mingw objdump say about the same files, and the
// profile's sections, overlay and measures without it on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "density/density.h"
#include "density/profile.h"
#include "density/reference_histogram.h"

namespace {

// The common form for what the tools print and what the profile holds, so that the two lists can
// be compared entry by entry.
struct ToolSection {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
};

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before a test measures the file. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The standard output of `command`; empty when it could not be run.
std::string outputOf(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
        ::pclose(pipe);
    }
    return output;
}

// A missing tool makes the shell complain on standard error, which outputOf discards, so the
// output is empty.
bool toolRuns(const std::string& tool) { return !outputOf(tool + " --version").empty(); }

// `text` as a hexadecimal number, when it is one and nothing else (of
// `digits` digits, when that is not 0).
bool readHex(const std::string& text, std::uint64_t& value, std::size_t digits = 0) {
    if (text.empty() || (digits != 0 && text.size() != digits)) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// readelf -S: the sections that have bytes in the file. A row is
// "[ N] name type address offset size ...".
std::vector<ToolSection> readelfSections(const std::string& path) {
    std::vector<ToolSection> sections;
    std::istringstream lines(outputOf("readelf -S -W " + path));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find_first_not_of(' ');
        const std::size_t close = line.find(']');
        if (open == std::string::npos || line[open] != '[' || close == std::string::npos) continue;
        std::istringstream index(line.substr(open + 1, close - open - 1));
        std::string number;
        index >> number;
        if (!allDigits(number) || number == "0") continue;
        std::istringstream fields(line.substr(close + 1));
        std::string name, type, address, offsetText, sizeText;
        fields >> name >> type >> address >> offsetText >> sizeText;
        std::uint64_t unused = 0, offset = 0, size = 0;
        if (!readHex(address, unused) || !readHex(offsetText, offset) || !readHex(sizeText, size)) continue;
        if (type == "NOBITS" || type == "NULL" || size == 0) continue;
        sections.push_back({name, offset, size});
    }
    std::stable_sort(sections.begin(), sections.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    return sections;
}

// objdump -h of a PE file: the sections with raw data, their sizes rounded up
// to the file alignment, as the section table holds them. A row is
// "N name size vma lma offset alignment", the flags on the next line.
std::vector<ToolSection> objdumpSections(const std::string& tool, const std::string& path) {
    std::uint64_t alignment = 1;
    std::istringstream headers(outputOf(tool + " -p " + path));
    for (std::string word; headers >> word;) {
        if (word != "FileAlignment") continue;
        std::string value;
        headers >> value;
        if (!readHex(value, alignment) || alignment == 0) alignment = 1;
        break;
    }
    std::vector<ToolSection> sections;
    std::istringstream lines(outputOf(tool + " -h " + path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, name, sizeText, vma, lma, offsetText;
        fields >> number >> name >> sizeText >> vma >> lma >> offsetText;
        std::uint64_t size = 0, unused = 0, offset = 0;
        if (!allDigits(number) || !readHex(sizeText, size, 8) || !readHex(vma, unused) ||
            !readHex(lma, unused) || !readHex(offsetText, offset, 8)) {
            continue;
        }
        if (offset == 0) continue;
        sections.push_back({name, offset, (size + alignment - 1) / alignment * alignment});
    }
    std::stable_sort(sections.begin(), sections.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    return sections;
}

struct Measured {
    double abs = 0;
    double chi = 0;
    FileProfile profile;
};

Measured measure(const std::string& path) {
    // The sections as the records show them.
    const MeasureOptions options{
        .threads = 1, .withVerdict = true, .withSections = true, .withTails = true};
    std::vector<unsigned char> buffer(READ_CHUNK_SIZE);
    Measured measured;
    const Measurement measurement =
        measureFile(fileAtPath(path), options, buffer.data(), &measured.profile);
    measured.abs = measurement.abs;
    measured.chi = measurement.chi;
    return measured;
}

// The sections the profile has, without the PE headers and certificate.
std::vector<ToolSection> profileSections(const FileProfile& profile) {
    std::vector<ToolSection> sections;
    for (const MeasuredRange& measured : profile.sections) {
        if (measured.range.name == "headers" || measured.range.name == "certificate") continue;
        sections.push_back({measured.range.name, measured.range.offset, measured.range.length});
    }
    return sections;
}

void expectSameSections(const std::vector<ToolSection>& tool,
                        const std::vector<ToolSection>& ours) {
    // Two empty lists would otherwise compare equal, and a change in the tool's output format that
    // defeats the pattern would pass unnoticed.
    ASSERT_FALSE(tool.empty()) << "the tool listed no section";
    // Guards the indexing below. A failed ASSERT leaves only this function, so the calling test
    // goes on with its other checks.
    ASSERT_EQ(tool.size(), ours.size());
    for (std::size_t i = 0; i < tool.size(); ++i) {
        EXPECT_EQ(tool[i].name, ours[i].name) << i;
        EXPECT_EQ(tool[i].offset, ours[i].offset) << tool[i].name;
        EXPECT_EQ(tool[i].length, ours[i].length) << tool[i].name;
    }
}

// Each section's measures are those of its own bytes.
void expectSectionMeasures(const std::string& bytes, const FileProfile& profile) {
    for (const MeasuredRange& measured : profile.sections) {
        // Its offset may be larger than the file, and substr throws for a start beyond the end.
        if (measured.range.length == 0) continue;  // begins past the end
        const std::string_view range =
            std::string_view(bytes).substr(measured.range.offset, measured.range.length);
        // Compared with ==, without a tolerance: the profile must reach exactly the same double as
        // the reference computed over the section's bytes alone.
        EXPECT_EQ(referenceDensity(range, DensityMode::ABS), measured.measure.abs)
            << measured.range.name;
        EXPECT_EQ(referenceDensity(range, DensityMode::CHI), measured.measure.chi)
            << measured.range.name;
    }
}

// The same seed gives the same bytes on every run, since the sequence of std::mt19937 is fixed by
// the standard, so a failure can be repeated.
std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Gives each test a scratch directory and removes it afterwards, also when an assertion ended the
// test early.
class Executables : public testing::Test {
protected:
    std::string scratch(const std::string& name) {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("varnock-executables-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        made.push_back(dir);
        return (dir / name).string();
    }
    void TearDown() override {
        // The same directory is listed once for each call of scratch; remove_all does not treat a
        // path that is already gone as an error.
        for (const auto& dir : made) std::filesystem::remove_all(dir);
    }
    std::vector<std::filesystem::path> made;
};

// A file and the same file with 64 KiB of random bytes appended: the
// sections stay, the appended bytes are the overlay, and the file without
// its overlay measures as the original file.
void expectOverlayApart(const std::string& original, const std::string& withOverlay) {
    const std::string bytes = readAll(original);
    writeAll(withOverlay, bytes + randomBytes(65536, 9));
    const Measured plain = measure(original);
    const Measured appended = measure(withOverlay);
    EXPECT_FALSE(plain.profile.hasOverlay) << "overlay at " << plain.profile.overlay.range.offset;
    // Ends the function here if there is no overlay, because the overlay's fields are only valid
    // with this flag.
    ASSERT_TRUE(appended.profile.hasOverlay);
    EXPECT_EQ("", appended.profile.formatProblem);
    EXPECT_EQ(bytes.size(), appended.profile.overlay.range.offset);
    EXPECT_EQ(65536u, appended.profile.overlay.range.length);
    EXPECT_LT(appended.profile.overlay.measure.chi, 2.0);
    EXPECT_EQ(plain.abs, appended.profile.withoutOverlay.abs);
    EXPECT_EQ(plain.chi, appended.profile.withoutOverlay.chi);
    // Without an overlay there is nothing to leave out, so both measures cover the whole file.
    EXPECT_EQ(plain.abs, plain.profile.withoutOverlay.abs);
    ASSERT_EQ(plain.profile.sections.size(), appended.profile.sections.size());
    for (std::size_t i = 0; i < plain.profile.sections.size(); ++i) {
        EXPECT_EQ(plain.profile.sections[i].measure.abs, appended.profile.sections[i].measure.abs);
    }
}

TEST_F(Executables, ElfSectionsAreThoseReadelfLists) {
    const std::string path = VARNOCK_ELF_FIXTURE;
    // Fails instead of skipping: the ELF fixture is expected from every build, while the PE one
    // depends on a cross compiler.
    ASSERT_TRUE(std::filesystem::exists(path)) << "the build made no " << path;
    if (!toolRuns("readelf")) GTEST_SKIP() << "readelf is missing: install binutils";
    const Measured measured = measure(path);
    EXPECT_EQ(ExecutableFormat::ELF, measured.profile.format);
    EXPECT_EQ("", measured.profile.formatProblem);
    expectSameSections(readelfSections(path), profileSections(measured.profile));
    expectSectionMeasures(readAll(path), measured.profile);
    expectOverlayApart(path, scratch("overlay.elf"));
}

TEST_F(Executables, PeSectionsAreThoseObjdumpLists) {
    const std::string path = VARNOCK_PE_FIXTURE;
    const std::string objdump = "x86_64-w64-mingw32-objdump";
    if (path.empty()) {
        GTEST_SKIP() << "no PE program to read: x86_64-w64-mingw32-gcc, which builds it, was "
                        "missing when the build was configured (install g++-mingw-w64-x86-64-posix "
                        "and configure again)";
    }
    if (!toolRuns(objdump)) GTEST_SKIP() << objdump << " is missing: install binutils-mingw-w64";
    const Measured measured = measure(path);
    EXPECT_EQ(ExecutableFormat::PE, measured.profile.format);
    EXPECT_EQ("", measured.profile.formatProblem);
    ASSERT_FALSE(measured.profile.sections.empty());
    EXPECT_EQ("headers", measured.profile.sections[0].range.name);
    expectSameSections(objdumpSections(objdump, path), profileSections(measured.profile));
    expectSectionMeasures(readAll(path), measured.profile);
    expectOverlayApart(path, scratch("overlay.exe"));
}

// Cut anywhere, the files are measured as far as they go: the readers find a
// problem or a shorter layout, never a read past the end.
TEST_F(Executables, TruncatedExecutablesAreMeasuredAsFarAsTheyGo) {
    std::vector<std::string> fixtures = {VARNOCK_ELF_FIXTURE};
    if (!std::string(VARNOCK_PE_FIXTURE).empty()) fixtures.push_back(VARNOCK_PE_FIXTURE);
    for (const std::string& fixture : fixtures) {
        const std::string bytes = readAll(fixture);
        const std::string cut = scratch("cut");
        // The cuts fall before the ELF magic is complete (3), inside the first header (40),
        // further into the file, at its middle and one byte short of its end.
        for (std::size_t length : {std::size_t{3}, std::size_t{40}, std::size_t{300},
                                   std::size_t{5000}, bytes.size() / 2, bytes.size() - 1}) {
            SCOPED_TRACE(fixture + " cut to " + std::to_string(length));
            writeAll(cut, bytes.substr(0, length));
            const Measured measured = measure(cut);
            // Shorter cuts may leave no problem text: 3 bytes of an ELF file match no format, and
            // 40 bytes of a PE file end before the field that leads to its signature, so both
            // count as NONE.
            if (length >= 300) {
                EXPECT_NE("", measured.profile.formatProblem);
            }
            for (const MeasuredRange& range : measured.profile.sections) {
                if (range.range.length > 0) {
                    // Empty ranges are exempt above because a section that starts past the cut
                    // keeps its stated offset with length 0.
                    EXPECT_LE(range.range.offset + range.range.length, length);
                }
            }
            expectSectionMeasures(bytes.substr(0, length), measured.profile);
        }
    }
}

}  // namespace
