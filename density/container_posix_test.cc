// The containers of real files, made at test time with the system's own tools
// by tests/corpus/make_corpus.py, recognised through the scan as a run reads
// them: every compressed file named and valid, every encrypted one named and
// encrypted, no container where there is none, and the files encrypted in
// place mostly flagged by their structure alone (the statistics do the rest).
#include "density/container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "density/density.h"
#include "host/processors.h"

namespace {

struct Labelled {
    std::string file;
    std::string kind;
    std::string format;
    Container found;
    std::uint64_t size = 0;
};

class Corpus : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/varnock-corpus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = new std::string(pattern);
        const std::string command = "python3 " VARNOCK_CORPUS_SCRIPT " " + *directory + " 2>&1";
        // A missing tool fails here, loudly: the corpus is never made smaller.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        files = new std::vector<Labelled>;
        std::ifstream labels(*directory + "/labels.tsv");
        std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE);
        for (std::string line; std::getline(labels, line);) {
            std::istringstream fields(line);
            Labelled labelled;
            std::getline(fields, labelled.file, '\t');
            std::getline(fields, labelled.kind, '\t');
            std::getline(fields, labelled.format, '\t');
            const std::string path = *directory + "/" + labelled.file;
            const Measurement measured =
                measureFile(fileAtPath(path), MeasureOptions{.threads = availableProcessors()},
                            readBuffer.data(), nullptr, &labelled.found);
            EXPECT_EQ(measured.status, MeasureStatus::OK) << path;
            labelled.size = measured.size;
            files->push_back(labelled);
        }
        ASSERT_GT(files->size(), 100u);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*directory);
        delete directory;
        delete files;
    }
    static std::vector<const Labelled*> ofKind(const std::string& kind) {
        std::vector<const Labelled*> chosen;
        for (const Labelled& labelled : *files) {
            if (labelled.kind == kind) chosen.push_back(&labelled);
        }
        EXPECT_FALSE(chosen.empty()) << kind;
        return chosen;
    }
    static std::string* directory;
    static std::vector<Labelled>* files;
};

std::string* Corpus::directory = nullptr;
std::vector<Labelled>* Corpus::files = nullptr;

std::string shown(const Container& found) {
    if (found.name == nullptr) return "no container";
    return std::string(found.name) +
           (found.hasProblem ? std::string(": ") + found.problem.text : "");
}

TEST_F(Corpus, EveryCompressedFileIsNamedAndValid) {
    for (const Labelled* labelled : ofKind("compressed")) {
        ASSERT_NE(labelled->found.name, nullptr) << labelled->file;
        EXPECT_EQ(labelled->found.name, labelled->format) << labelled->file;
        EXPECT_TRUE(labelled->found.valid) << labelled->file << ": " << shown(labelled->found);
        EXPECT_TRUE(labelled->found.compresses) << labelled->file;
        EXPECT_FALSE(labelled->found.encrypted) << labelled->file;
    }
}

TEST_F(Corpus, EveryEncryptionContainerIsNamedValidAndEncrypted) {
    for (const Labelled* labelled : ofKind("encrypted")) {
        ASSERT_NE(labelled->found.name, nullptr) << labelled->file;
        EXPECT_EQ(labelled->found.name, labelled->format) << labelled->file;
        EXPECT_TRUE(labelled->found.encrypted) << labelled->file;
        EXPECT_TRUE(labelled->found.valid) << labelled->file << ": " << shown(labelled->found);
    }
}

TEST_F(Corpus, NoContainerInRandomDataCiphertextTextOrZeros) {
    for (const char* kind : {"random", "ciphertext", "text", "zeros"}) {
        for (const Labelled* labelled : ofKind(kind)) {
            EXPECT_EQ(labelled->found.name, nullptr)
                << labelled->file << ": " << shown(labelled->found);
        }
    }
    for (const char* kind : {"program", "structured"}) {
        for (const Labelled* labelled : ofKind(kind)) {
            ASSERT_NE(labelled->found.name, nullptr) << labelled->file;
            EXPECT_EQ(labelled->found.name, labelled->format) << labelled->file;
            EXPECT_TRUE(labelled->found.valid) << labelled->file << ": " << shown(labelled->found);
        }
    }
}

// A container encrypted in place is flagged where its structure shows it:
// its magic gone (no container), or a field that no longer holds. Streams
// with no structure inside (the middle of a deflate or LZMA stream, a VP8
// frame) hide what the statistics must find.
TEST_F(Corpus, MostContainersEncryptedInPlaceAreFlaggedByTheirStructure) {
    std::map<std::string, std::pair<int, int>> byMode;  // flagged, all
    int flagged = 0, all = 0;
    for (const Labelled* labelled : ofKind("damaged")) {
        const bool caught = labelled->found.name == nullptr || labelled->found.hasProblem;
        const std::string mode = labelled->file.substr(labelled->file.rfind('.') + 1);
        byMode[mode].first += caught;
        byMode[mode].second += 1;
        flagged += caught;
        all += 1;
        if (!caught) std::printf("not flagged: %s\n", labelled->file.c_str());
        if (labelled->file.find(".head-") != std::string::npos) {
            EXPECT_TRUE(caught) << labelled->file << ": " << shown(labelled->found);
        }
    }
    for (const auto& [mode, counts] : byMode) {
        std::printf("%-20s %d of %d flagged\n", mode.c_str(), counts.first, counts.second);
    }
    std::printf("all damaged          %d of %d flagged\n", flagged, all);
    EXPECT_GE(flagged * 100, all * 85);
}

TEST_F(Corpus, ChecksReadAtMostOnePercentMoreThanTheScan) {
    for (const Labelled& labelled : *files) {
        EXPECT_LE(labelled.found.bytesRead, labelled.size / 100) << labelled.file;
    }
}

}  // namespace

namespace {

std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ELF and PE are named through the same interface, from their headers.
TEST(ExecutableContainers, TheCompiledFixturesAreNamedAndValid) {
    for (const auto& [path, name] :
         {std::pair{VARNOCK_ELF_FIXTURE, "elf"}, std::pair{VARNOCK_PE_FIXTURE, "pe"}}) {
        ASSERT_STRNE(path, "") << "the PE fixture needs x86_64-w64-mingw32-gcc";
        const std::string bytes = fileBytes(path);
        ASSERT_FALSE(bytes.empty()) << path;
        const Container found = recognizeContainerInMemory(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        ASSERT_NE(found.name, nullptr) << path;
        EXPECT_STREQ(found.name, name);
        EXPECT_TRUE(found.valid) << path;
        EXPECT_FALSE(found.compresses);
    }
}

}  // namespace
