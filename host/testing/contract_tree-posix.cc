/*
 * Builds the contract's trees on the real file system, under a fresh temporary directory, and
 * reports failed steps as test expectations without stopping the test. The working directory and
 * standard output are process-wide, so each is saved in a single slot: enterRoot pairs with
 * leaveRoot, sendStandardOutputTo with restoreStandardOutput, and neither pair nests.
 */
#include "host/testing/contract_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace contract {

namespace {
std::filesystem::path savedDirectory;
int savedStandardOutput = -1;

void check(bool done, const std::string& what) {
    EXPECT_TRUE(done) << "cannot " << what;
}
}  // namespace

std::string makeRoot() {
    std::string pattern = std::filesystem::temp_directory_path() / "host-contract-XXXXXX";
    // mkdtemp overwrites the six X's in place, so `pattern` then holds the directory's real name.
    check(::mkdtemp(pattern.data()) != nullptr, "make a temporary directory");
    return pattern;
}

void removeRoot(const std::string& root) { std::filesystem::remove_all(root); }

void addFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "write " + path);
}

void addDirectory(const std::string& path) { check(::mkdir(path.c_str(), 0777) == 0, "make " + path); }

void addLink(const std::string& path, const std::string& target) {
    check(::symlink(target.c_str(), path.c_str()) == 0, "link " + path);
}

void addFifo(const std::string& path) { check(::mkfifo(path.c_str(), 0666) == 0, "make " + path); }

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, just like an empty one.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void sendStandardOutputTo(const std::string& path) {
    // Text still buffered belongs to the old output and must leave before the descriptor changes.
    std::fflush(stdout);
    savedStandardOutput = ::dup(STDOUT_FILENO);
    // Without O_CREAT the file has to exist already; O_APPEND keeps its content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    check(fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "redirect the standard output");
    ::close(fd);
}

void restoreStandardOutput() {
    // Flushed while descriptor 1 still leads to the file, or buffered text would reach the
    // restored output.
    std::fflush(stdout);
    ::dup2(savedStandardOutput, STDOUT_FILENO);
    ::close(savedStandardOutput);
}

void enterRoot(const std::string& root) {
    savedDirectory = std::filesystem::current_path();
    std::filesystem::current_path(root);
}

void leaveRoot() { std::filesystem::current_path(savedDirectory); }

bool listsDanglingLinks() { return true; }

}  // namespace contract
