// What only the system host can show: paths longer than the system takes in
// one call, write errors of a real device, the console's answers, and files
// that the user may not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <set>
#include <string>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/console.h"
#include "host/directories.h"
#include "host/failure.h"
#include "host/file_identity.h"
#include "host/files.h"
#include "host/threads.h"

namespace {

// Every temporary directory this process made, to see at its end that none
// is left behind.
std::vector<std::string>& madeDirectories() {
    static std::vector<std::string> made;
    return made;
}

std::string makeTemporaryDirectory() {
    std::string pattern = std::filesystem::temp_directory_path() / "host-posix-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    madeDirectories().push_back(pattern);
    return pattern;
}

// The cases leave nothing in the temporary directory, also for an ordinary
// user, who cannot remove what is still closed to its owner.
struct NothingLeftBehind : testing::Environment {
    void TearDown() override {
        for (const std::string& path : madeDirectories()) {
            struct stat status;
            EXPECT_NE(::lstat(path.c_str(), &status), 0) << path << " is left behind";
        }
    }
};
testing::Environment* const nothingLeftBehind = testing::AddGlobalTestEnvironment(new NothingLeftBehind);

// Removes `name` in the directory `parent` with all it holds, one directory
// descriptor at a time, as a whole path may be too long for the system. A
// directory that a case closed to its owner (mode 000) is opened up first:
// otherwise an ordinary user could neither list nor empty it.
void removeAt(int parent, const char* name) {
    struct stat status;
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
        (status.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmodat(parent, name, S_IRWXU, 0);
    }
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    DIR* stream = ::fdopendir(fd);
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(stream)) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    for (const std::string& entryName : names) removeAt(::dirfd(stream), entryName.c_str());
    ::closedir(stream);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void removeTree(const std::string& path) { removeAt(AT_FDCWD, path.c_str()); }

// A temporary directory that goes, with all it holds, when the case ends,
// also when an assertion ends it early.
struct ScratchDirectory {
    const std::string path = makeTemporaryDirectory();
    ScratchDirectory() = default;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() { removeTree(path); }
};

std::string readWhole(const std::string& name) {
    std::string delivered;
    FileHandle file = openForReading(name);
    EXPECT_NE(file, NO_FILE);
    unsigned char chunk[65535];
    while (!atEnd(file)) delivered.append(reinterpret_cast<char*>(chunk), readChunk(file, chunk, sizeof chunk));
    closeFile(file);
    return delivered;
}

std::string patternOf(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) % 256);
    return bytes;
}

// A tree nested deeper than PATH_MAX: 25 directories of 200-byte names, and
// at the bottom a file "leaf", a directory "sub" and a link "toSub" to it.
class LongPaths : public testing::Test {
protected:
    void SetUp() override {
        root = makeTemporaryDirectory();
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < 25; ++level) {
            std::string name(200, static_cast<char>('a' + level));
            ASSERT_EQ(::mkdirat(fd, name.c_str(), 0777), 0);
            int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = child;
            relative += (level ? "/" : "") + name;
        }
        deep = root + "/" + relative;
        int leafFd = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_EQ(::write(leafFd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(leafFd);
        ASSERT_EQ(::mkdirat(fd, "sub", 0777), 0);
        ASSERT_EQ(::symlinkat("sub", fd, "toSub"), 0);
        struct stat status;
        ::fstat(fd, &status);
        deepId = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        ::fstatat(fd, "sub", &status, 0);
        subId = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        ::close(fd);
        // The tree must really be out of reach of a plain system call.
        ASSERT_GT(deep.size(), 5000u);
        struct stat unused;
        ASSERT_NE(::stat(deep.c_str(), &unused), 0);
        ASSERT_EQ(errno, ENAMETOOLONG);
    }
    void TearDown() override {
        closeAllFiles();
        removeTree(root);
    }

    std::string root, relative, deep;
    std::string content = patternOf(70001);
    DirectoryId deepId{}, subId{};
};

TEST_F(LongPaths, FileSizeReachesEveryDepth) {
    EXPECT_EQ(fileSize(deep + "/leaf"), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(fileSize(deep), SIZE_DIRECTORY);
    EXPECT_EQ(fileSize(deep + "//"), SIZE_DIRECTORY);
    EXPECT_EQ(fileSize(deep + "/toSub"), SIZE_DIRECTORY);
    EXPECT_EQ(fileSize(deep + "/missing"), SIZE_NOT_FOUND);
    EXPECT_EQ(fileSize(deep + "/leaf/x"), SIZE_NOT_FOUND);
}

TEST_F(LongPaths, AFileIsReadWhole) {
    FileHandle file = openForReading(deep + "/leaf");
    ASSERT_NE(file, NO_FILE);
    EXPECT_EQ(fileLength(file), static_cast<std::int64_t>(content.size()));
    closeFile(file);
    EXPECT_EQ(readWhole(deep + "/leaf"), content);
    EXPECT_EQ(openForReading(deep + "/sub"), NO_FILE);
    EXPECT_EQ(openForReading(deep + "/missing"), NO_FILE);
}

TEST_F(LongPaths, AFileIsWritten) {
    FileHandle file = createForWriting(deep + "/out.txt");
    ASSERT_NE(file, NO_FILE);
    writeLine(file, "deep line");
    EXPECT_EQ(finishFile(file), 0);
    EXPECT_EQ(readWhole(deep + "/out.txt"), "deep line\r\n");
    EXPECT_EQ(createForWriting(deep + "/missing/out.txt"), NO_FILE);
}

TEST_F(LongPaths, ADirectoryIsEnumeratedWithTypesAndIdentity) {
    const std::string forms[] = {deep, deep + "/", deep + "//"};
    for (const std::string& form : forms) {
        SCOPED_TRACE(form.size());
        DirHandle directory = openDirectory(form);
        ASSERT_NE(directory, NO_DIRECTORY);
        std::set<std::pair<std::string, int>> entries;
        while (nextEntry(directory)) entries.emplace(entryName(directory), entryType(directory));
        DirectoryId id{};
        EXPECT_TRUE(directoryIdentity(directory, id));
        closeDirectory(directory);
        EXPECT_EQ(entries, (std::set<std::pair<std::string, int>>{
                               {".", 2}, {"..", 2}, {"leaf", 1}, {"sub", 2}, {"toSub", 2}}));
        EXPECT_EQ(id, deepId);
    }
    DirHandle link = openDirectory(deep + "/toSub");
    DirectoryId id{};
    EXPECT_TRUE(directoryIdentity(link, id));
    EXPECT_EQ(id, subId);
    closeDirectory(link);
    EXPECT_EQ(openDirectory(deep + "/leaf"), NO_DIRECTORY);
    EXPECT_EQ(openDirectory(deep + "/missing"), NO_DIRECTORY);
}

TEST_F(LongPaths, RelativePathsAreResolvedFromTheCurrentDirectory) {
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(root);
    EXPECT_EQ(fileSize(relative + "/leaf"), static_cast<std::int64_t>(content.size()));
    std::string delivered = readWhole(relative + "/leaf");
    DirHandle directory = openDirectory(relative);
    std::filesystem::current_path(saved);
    EXPECT_EQ(delivered, content);
    EXPECT_NE(directory, NO_DIRECTORY);
    closeDirectory(directory);
}

// Sparse files on the temporary directory's file system and on a tmpfs: the
// stretches that findData gives hold every byte that is not 0, and the holes
// it passes over are really skipped.
// The open's own look at the file serves the identity and the length asked
// before the first read; once a read came (in sequence or by position),
// each asks the system again, and sees the file as it is then.
TEST(OpenedFiles, TheIdentityAndLengthOfTheOpenServeOnlyUntilTheFirstRead) {
    ScratchDirectory scratch;
    const std::string name = scratch.path + "/grows";
    const auto append = [&name](const std::string& bytes) {
        std::ofstream(name, std::ios::binary | std::ios::app) << bytes;
    };
    append("first");
    for (bool askedFirst : {true, false}) {
        for (bool inSequence : {true, false}) {
            SCOPED_TRACE(testing::Message() << (askedFirst ? "asked before the read, " : "")
                                            << (inSequence ? "read in sequence" : "read by position"));
            FileIdentity before{};
            ASSERT_TRUE(fileIdentityAt(NO_DIRECTORY, name, before));
            FileHandle file = openForReading(name);
            ASSERT_NE(file, NO_FILE);
            if (askedFirst) {
                FileIdentity opened{};
                ASSERT_TRUE(fileIdentity(file, opened));
                EXPECT_EQ(opened, before);
                EXPECT_EQ(fileLength(file), static_cast<std::int64_t>(before.size));
            }
            unsigned char byte = 0;
            if (inSequence) {
                EXPECT_EQ(readChunk(file, &byte, 1), 1u);
            } else {
                EXPECT_EQ(readAt(file, 0, &byte, 1), 1u);
            }
            append("-and-more");
            FileIdentity now{};
            ASSERT_TRUE(fileIdentity(file, now));
            EXPECT_EQ(now.size, before.size + 9);
            EXPECT_EQ(now.inode, before.inode);
            EXPECT_EQ(fileLength(file), static_cast<std::int64_t>(before.size) + 9);
            closeFile(file);
        }
    }
}

TEST(SparseFiles, FindDataPassesOverHolesOnly) {
    const std::uint64_t size = (9u << 20) + 123;
    const std::pair<std::uint64_t, std::string> pieces[] = {
        {0, "head"}, {(5u << 20) - 3, std::string(5000, 'm')}, {size - 1, "t"}};
    for (const std::string& directory : {std::string(std::filesystem::temp_directory_path()), std::string("/dev/shm")}) {
        SCOPED_TRACE(directory);
        ASSERT_TRUE(std::filesystem::is_directory(directory)) << "needed for this test";
        const std::string name = directory + "/varnock-sparse-" + std::to_string(::getpid());
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [offset, bytes] : pieces) {
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
        FileHandle file = openForReading(name);
        ASSERT_NE(file, NO_FILE);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
        std::uint64_t start = 0, end = 0, skipped = 0;
        for (std::uint64_t offset = 0; offset < size; offset = end) {
            ASSERT_TRUE(findData(file, offset, start, end));
            ASSERT_GE(start, offset);
            ASSERT_GE(end, start);
            skipped += start - offset;
            if (start == end) {
                EXPECT_EQ(end, size);
                break;
            }
            stretches.emplace_back(start, end);
        }
        for (const auto& [offset, bytes] : pieces) {
            SCOPED_TRACE(offset);
            auto holding = [&, offset = offset, length = bytes.size()](const auto& stretch) {
                return stretch.first <= offset && offset + length <= stretch.second;
            };
            EXPECT_TRUE(std::any_of(stretches.begin(), stretches.end(), holding));
        }
        EXPECT_GT(skipped, size / 2);
        closeFile(file);
        ::unlink(name.c_str());
    }
}

// A file of an exbibyte of nothing: no data at all, answered at once.
TEST(SparseFiles, AnExbibyteHoleHasNoData) {
    const std::string name = "/dev/shm/varnock-exbibyte-" + std::to_string(::getpid());
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "needs /dev/shm";
    const std::uint64_t exbibyte = std::uint64_t{1} << 60;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(exbibyte)), 0);
    ::close(fd);
    FileHandle file = openForReading(name);
    ASSERT_NE(file, NO_FILE);
    EXPECT_EQ(fileLength(file), static_cast<std::int64_t>(exbibyte));
    std::uint64_t start = 0, end = 0;
    EXPECT_TRUE(findData(file, 0, start, end));
    EXPECT_EQ(start, exbibyte);
    EXPECT_EQ(end, exbibyte);
    closeFile(file);
    ::unlink(name.c_str());
}

TEST(FileWrites, AFullDeviceIsReportedByFinishFile) {
    const std::size_t lengths[] = {1, 5000};  // through the buffer, and past it
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        FileHandle file = createForWriting("/dev/full");
        ASSERT_NE(file, NO_FILE);
        writeLine(file, std::string(length, 'x'));
        EXPECT_EQ(finishFile(file), ENOSPC);
    }
}

// Points the standard output at `fd` for the life of the object.
struct StandardOutputTo {
    explicit StandardOutputTo(int fd) : saved(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StandardOutputTo() {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    int saved;
};

std::string drain(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(got));
    return bytes;
}

TEST(Console, WritesEveryByteAndAnswersTheError) {
    openConsole(nullptr);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    int answers[4];
    {
        StandardOutputTo pipe(pipeEnds[1]);
        answers[0] = print("ab\b \b");
        answers[1] = printLine("cd");
        answers[2] = print("");
        answers[3] = printLine("");
    }
    ::close(pipeEnds[1]);
    EXPECT_EQ(drain(pipeEnds[0]), "ab\b \bcd\r\n\r\n");
    ::close(pipeEnds[0]);
    for (int answer : answers) EXPECT_EQ(answer, 0);

    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
        StandardOutputTo device(full);
        answers[0] = print("x");
        answers[1] = printLine("x");
        closeConsole();
        answers[2] = printLine("x");  // a closed console writes nothing
    }
    ::close(full);
    EXPECT_EQ(answers[0], ENOSPC);
    EXPECT_EQ(answers[1], ENOSPC);
    EXPECT_EQ(answers[2], 0);
}

// -o /dev/stdout names the standard output's own file, whatever it is: a file
// that opening again would empty, or a pipe.
TEST(CreateForWriting, RefusesTheStandardOutputUnderTheNameOfTheSystem) {
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    const std::string console = root + "/console";
    { std::ofstream(console) << "console text"; }
    const int file = ::open(console.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    for (int fd : {file, pipeEnds[1]}) {
        SCOPED_TRACE(fd == file ? "a file" : "a pipe");
        FileHandle made;
        int failure;
        {
            StandardOutputTo redirected(fd);
            made = createForWriting("/dev/stdout");
            failure = lastFailure();
        }
        EXPECT_EQ(made, NO_FILE);
        EXPECT_EQ(failure, FAILURE_STANDARD_OUTPUT);
    }
    ::close(file);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    std::ifstream in(console);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "console text");
}

// A file and a directory that the user may not read: the opens fail, while
// the probe and the entry type, which need no reading, still answer. Run as
// the current user, or as uid 65534 when root, since root reads whatever the
// permission bits say.
TEST(Permissions, WhatCannotBeReadIsNotOpened) {
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    ::chmod(root.c_str(), 0755);
    std::string secret = root + "/secret", closed = root + "/closed";
    FileHandle made = createForWriting(secret);
    writeLine(made, "hidden");
    finishFile(made);
    ::chmod(secret.c_str(), 0);
    ::mkdir(closed.c_str(), 0);
    if (::geteuid() != 0 && ::access(secret.c_str(), R_OK) == 0) {
        GTEST_SKIP() << "a mode-000 file is readable to uid " << ::getuid()
                     << " (a capability such as CAP_DAC_OVERRIDE?): the case cannot run";
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(100);
        }
        int failures = 0;
        if (openForReading(secret) != NO_FILE) failures |= 1;
        if (openDirectory(closed) != NO_DIRECTORY) failures |= 2;
        if (fileSize(secret) != 8) failures |= 4;
        if (fileSize(closed) != SIZE_DIRECTORY) failures |= 8;
        DirHandle directory = openDirectory(root);
        int closedType = ENTRY_NONE;
        while (nextEntry(directory)) {
            if (entryName(directory) == "closed") closedType = entryType(directory);
        }
        closeDirectory(directory);
        if (closedType != ENTRY_DIRECTORY) failures |= 16;
        if (createForWriting(secret) != NO_FILE) failures |= 32;
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "root cannot switch to uid 65534 here (a user namespace without it?): "
                        "the case cannot run";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 file opened, 2 directory opened, 4 file size, "
                                         "8 directory size, 16 entry type, 32 file created";
}

}  // namespace

namespace {

// The ways the files are opened: as this kernel offers, and as where openat2
// is refused, by a kernel that does not know the regular-only open (EINVAL)
// or by a filter on this one file after the kernel answered it (EPERM).
struct OpenWay {
    const char* name;
    int refusal;  // openat2's answer, 0 for the kernel's own
};
const OpenWay OPEN_WAYS[] = {{"AsTheKernelOffers", 0}, {"WithoutTheFlag", EINVAL},
                             {"Openat2Filtered", EPERM}};

// From now on this process's openat2 fails with `error`, before the kernel
// sees it.
bool refuseOpenat2(int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

constexpr int NO_FILTER = 100;

// Runs `body` in a child process that opens files the way `way` names and
// answers the numbers it gave; empty when the child did not end by itself,
// NO_FILTER alone when the filter could not be set. The parent has opened a
// file first, so the child starts knowing what the kernel offers, and then
// meets the refusal.
std::vector<long> inChild(const OpenWay& way, const std::function<std::vector<long>()>& body) {
    closeFile(openForReading("/proc/self/stat"));
    int numbers[2];
    EXPECT_EQ(::pipe(numbers), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(numbers[0]);
        if (way.refusal != 0 && !refuseOpenat2(way.refusal)) ::_exit(NO_FILTER);
        closeFile(openForReading("/proc/self/stat"));  // meets the refusal before `body`
        const std::vector<long> answer = body();
        const ssize_t size = static_cast<ssize_t>(answer.size() * sizeof(long));
        ::_exit(::write(numbers[1], answer.data(), answer.size() * sizeof(long)) == size ? 0 : 1);
    }
    ::close(numbers[1]);
    std::vector<long> answer(64);
    const ssize_t got = ::read(numbers[0], answer.data(), answer.size() * sizeof(long));
    ::close(numbers[0]);
    answer.resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(long) : 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_FILTER) return {NO_FILTER};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return answer;
}

class OpenWays : public testing::TestWithParam<OpenWay> {};

#define EXPECT_ANSWERS(answer, count)                                                            \
    if ((answer).size() == 1 && (answer)[0] == NO_FILTER) {                                      \
        GTEST_SKIP() << "no system call filter can be set here: openat2 cannot be refused";     \
    }                                                                                            \
    ASSERT_EQ((answer).size(), std::size_t{count}) << "the child ended early"

// The opens of `name` in `directory` in every form the program opens files,
// one after the other (the form is `i` % 3): whether it opened, after
// checking that the file has the 7 bytes of the regular one.
enum class Opened { REGULAR, WRONG_LENGTH, REFUSED, OTHERWISE };

Opened openInForm(long i, const std::string& path, DirHandle directory, const char* name) {
    FileHandle file = NO_FILE;
    switch (i % 3) {
        case 0: file = openForReading(path); break;
        case 1: file = openForReadingAt(directory, name); break;
        default:  // as the density calculator does: the probe, then the open
            if (fileSizeAt(directory, name) >= 0) file = openForReadingAt(directory, name);
            break;
    }
    if (file == NO_FILE) return lastFailure() == FAILURE_NOT_REGULAR ? Opened::REFUSED : Opened::OTHERWISE;
    const bool regular = fileLength(file) == 7;
    closeFile(file);
    return regular ? Opened::REGULAR : Opened::WRONG_LENGTH;
}

// At least this many opens while the name is flipped, and until both sides
// of the flip were met and the name flipped this many times each: counts of
// landings, so that a flipper slowed down by a busy machine only makes the
// loop longer.
constexpr long FLIPPED_OPENS = 30000;
constexpr long LANDINGS = 1000;
constexpr long MOST_FLIPPED_OPENS = 3000000;  // a flipper that never runs
constexpr long STILL_OPENS = 300;

// Whether the FIFO that `watch` watches (IN_CLOSE_NOWRITE) was opened for
// reading and closed since the last call, whether a writer waited in its
// open or not: 0 where not, more where it was (inotify merges events that
// follow each other, so this is no count), -1 where inotify cannot say.
long readerOpensClosed(int watch) {
    long closed = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & IN_Q_OVERFLOW) return -1;
            if (event->mask & IN_CLOSE_NOWRITE) ++closed;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return errno == EAGAIN ? closed : -1;
}

// Opens the name t/x under `root`, in every form the program opens files,
// first while it is a link to the FIFO `fifo` that stands still, then again
// and again while a user flips it as fast as the system lets them between a
// regular file of 7 bytes and that link. A writer waits in its blocking open
// of the FIFO, which only an open for reading (non-blocking or not) lets
// through, and counts those. Answers, of the flipped opens: the FIFO's opens,
// the regular files opened, the opens refused as not regular, the flips, the
// files opened with another length than the regular one's, and whether the
// directory opened; of the opens of the link standing still, whether the FIFO was
// opened (as inotify tells it: the writer may not be waiting yet) and the
// opens refused; and whether inotify saw the FIFO opened during the flips.
std::vector<long> openWhileAFifoIsSwappedIn(const std::string& root, const std::string& fifo) {
    std::atomic<bool> stop{false};
    std::atomic<long> fifoOpened{0};
    std::thread writer([&] {
        for (;;) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (stop.load()) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd >= 0) {
                ++fifoOpened;
                ::close(fd);
            }
        }
    });
    const std::string x = root + "/t/x", other = root + "/other";
    const DirHandle directory = openDirectory(root + "/t");
    // The regular file opened first in each form, so that the opens have
    // found out how this system lets them reach a file.
    for (long i = 0; i < 3 && directory != NO_DIRECTORY; ++i) openInForm(i, x, directory, "x");
    long stillRefused = 0, stillFifoOpened = -1;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE) >= 0 &&
        ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) {
        for (long i = 0; i < STILL_OPENS && directory != NO_DIRECTORY; ++i) {
            if (openInForm(i, x, directory, "x") == Opened::REFUSED) ++stillRefused;
        }
        stillFifoOpened = readerOpensClosed(watch);
    }
    const long writerReleasedBefore = fifoOpened.load();

    std::atomic<long> flips{0};
    std::thread flipper([&] {
        while (!stop.load()) {
            if (::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++flips;
        }
    });
    long regular = 0, refused = 0, wrongLength = 0;
    const auto landedEnough = [&] { return regular > LANDINGS && refused > LANDINGS && flips.load() > LANDINGS; };
    for (long i = 0; (i < FLIPPED_OPENS || !landedEnough()) && i < MOST_FLIPPED_OPENS && directory != NO_DIRECTORY;
         ++i) {
        const Opened opened = openInForm(i, x, directory, "x");
        if (opened == Opened::REGULAR || opened == Opened::WRONG_LENGTH) ++regular;
        if (opened == Opened::WRONG_LENGTH) ++wrongLength;
        if (opened == Opened::REFUSED) ++refused;
    }
    closeDirectory(directory);

    stop.store(true);
    flipper.join();
    const long seenOpened = stillFifoOpened < 0 ? -1 : readerOpensClosed(watch);
    if (watch >= 0) ::close(watch);
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    return {fifoOpened.load() - writerReleasedBefore, regular, refused, flips.load(), wrongLength,
            directory != NO_DIRECTORY, stillFifoOpened, stillRefused, seenOpened};
}

// The tree that openWhileAFifoIsSwappedIn flips a name in.
void makeSwapTree(const std::string& root) {
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((root + "/t").c_str(), 0700), 0);
    std::ofstream(root + "/t/x") << "regular";
    ASSERT_EQ(::symlink((root + "/fifo").c_str(), (root + "/other").c_str()), 0);
}

// A name that a user flips between a regular file and a link to a FIFO while
// the name is opened again and again, in every form the program opens it:
// the FIFO is never opened.
TEST_P(OpenWays, AFifoSwappedInIsNeverOpened) {
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    makeSwapTree(root);
    const std::vector<long> answer =
        inChild(GetParam(), [&] { return openWhileAFifoIsSwappedIn(root, root + "/fifo"); });
    EXPECT_ANSWERS(answer, 9);
    EXPECT_EQ(answer[5], 1) << "the directory did not open";
    EXPECT_EQ(answer[6], 0) << "the FIFO was opened through the link standing still";
    EXPECT_EQ(answer[7], STILL_OPENS) << "an open of the link standing still was not refused";
    EXPECT_EQ(answer[0], 0) << "the FIFO was opened";
    EXPECT_EQ(answer[8], 0) << "inotify saw the FIFO opened";
    EXPECT_EQ(answer[4], 0) << "a file opened had another length than the regular one";
    // Both sides of the swap were met, often.
    EXPECT_GT(answer[1], LANDINGS);
    EXPECT_GT(answer[2], LANDINGS);
    EXPECT_GT(answer[3], LANDINGS);
}

constexpr long NO_PROC_HIDDEN = 101;

// From now on this process sees an empty directory at /proc, in a mount
// namespace of its own (in a user namespace of its own too, where it is not
// root). The process must have one thread.
bool hideProc() {
    if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) return false;
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self", F_OK) != 0;
}

// Where the kernel has no regular-only open and /proc is not mounted, no
// open can reach the very inode that a look found. Each open looks at the
// name itself right before it, and opens a regular file with links refused,
// so a link to the FIFO is never followed: a link standing still is always
// refused without the FIFO being opened. Only the moment when the name was a
// link as it was looked at, the regular file an instant later and the link
// again lets the FIFO be opened, without blocking, and it is closed again at
// once. It is never handed out as a file, never read, and no open waits for
// it. (How often that moment comes depends on how the system shares its
// processors out, so it is not counted here.)
TEST(WithoutProc, AFifoSwappedInIsNeverHandedOutNorRead) {
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    makeSwapTree(root);
    const OpenWay withoutTheFlag{"WithoutTheFlag", EINVAL};
    const std::vector<long> answer = inChild(withoutTheFlag, [&]() -> std::vector<long> {
        if (!hideProc()) return {NO_PROC_HIDDEN};
        return openWhileAFifoIsSwappedIn(root, root + "/fifo");
    });
    if (answer.size() == 1 && answer[0] == NO_PROC_HIDDEN) {
        GTEST_SKIP() << "no mount namespace can be made here: /proc cannot be hidden";
    }
    EXPECT_ANSWERS(answer, 9);
    EXPECT_GE(answer[8], 0) << "inotify cannot watch the FIFO";
    EXPECT_EQ(answer[5], 1) << "the directory did not open";
    EXPECT_EQ(answer[6], 0) << "the FIFO was opened through the link standing still";
    EXPECT_EQ(answer[7], STILL_OPENS) << "an open of the link standing still was not refused";
    EXPECT_EQ(answer[4], 0) << "a file opened had another length than the regular one";
    EXPECT_GT(answer[1], LANDINGS);
    EXPECT_GT(answer[2], LANDINGS);
    EXPECT_GT(answer[3], LANDINGS);
}

// The open of a file takes one descriptor at a time when only one is left,
// as many as it ever took, and tells when none is: the walk gives one back
// and tries again. So does the probe and the open of the same file after it.
TEST_P(OpenWays, OneDescriptorToSpareStillOpensAFile) {
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    std::ofstream(root + "/f") << "regular";
    for (int spare : {1, 0}) {
        for (bool probed : {false, true}) {
            SCOPED_TRACE(testing::Message() << spare << " to spare, " << (probed ? "probed first" : "opened"));
            const std::vector<long> answer = inChild(GetParam(), [&]() -> std::vector<long> {
                const DirHandle directory = probed ? openDirectory(root) : NO_DIRECTORY;
                const int lowestFree = ::dup(0);
                ::close(lowestFree);
                const rlimit limit{static_cast<rlim_t>(lowestFree + spare),
                                   static_cast<rlim_t>(lowestFree + spare)};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
                FileHandle file = NO_FILE;
                if (!probed) {
                    file = openForReading(root + "/f");
                } else if (const std::int64_t size = fileSizeAt(directory, "f"); size != 7) {
                    return {size, lastFailure()};
                } else {
                    file = openForReadingAt(directory, "f");
                }
                if (file == NO_FILE) return {0, lastFailure()};
                return {fileLength(file), 0};
            });
            EXPECT_ANSWERS(answer, 2);
            if (spare == 1) {
                EXPECT_EQ(answer[0], 7);
            } else {
                EXPECT_EQ(answer[1], FAILURE_OUT_OF_HANDLES);
            }
        }
    }
}

// Descriptors open now, this count's own included.
long openDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A probe that no open follows holds no descriptor beyond the next probe or
// open of its thread, nor beyond the thread's end; and an open after a probe
// opens its own file, whichever name or directory the probe looked at.
TEST_P(OpenWays, AProbeLeavesNothingBehindAndOpensNothingElse) {
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/b").c_str(), 0700), 0);
    std::ofstream(root + "/a/x") << "ax";
    std::ofstream(root + "/a/y") << "ayy";
    std::ofstream(root + "/b/x") << "bxxx";
    std::ofstream(root + "/a/empty");
    const std::vector<long> answer = inChild(GetParam(), [&]() -> std::vector<long> {
        const DirHandle a = openDirectory(root + "/a");
        const DirHandle b = openDirectory(root + "/b");
        const long before = openDescriptors();
        // An open of another name, or of the name in another directory.
        auto lengthAfterProbe = [&](DirHandle probedIn, const char* probed, DirHandle openedIn,
                                    const char* opened) -> long {
            fileSizeAt(probedIn, probed);
            const FileHandle file = openForReadingAt(openedIn, opened);
            const long length = fileLength(file);
            closeFile(file);
            return length;
        };
        std::vector<long> numbers = {lengthAfterProbe(a, "x", a, "y"), lengthAfterProbe(a, "x", b, "x"),
                                     lengthAfterProbe(a, "y", a, "y"), lengthAfterProbe(a, "empty", a, "empty")};
        numbers.push_back(openDescriptors() - before);
        long mostHeld = 0;
        for (int i = 0; i < 100; ++i) {
            fileSizeAt(i % 2 ? a : b, "x");
            mostHeld = std::max(mostHeld, openDescriptors() - before);
        }
        numbers.push_back(mostHeld);
        std::thread prober([&] { fileSizeAt(a, "y"); });
        prober.join();
        fileSizeAt(a, "empty");  // this thread's own probe held
        numbers.push_back(openDescriptors() - before);
        return numbers;
    });
    EXPECT_ANSWERS(answer, 7);
    EXPECT_EQ(answer[0], 3) << "a probe of x, then the open of y";
    EXPECT_EQ(answer[1], 4) << "a probe in a, then the open in b";
    EXPECT_EQ(answer[2], 3) << "a probe, then the open of the same name";
    EXPECT_EQ(answer[3], 0) << "an empty file";
    EXPECT_EQ(answer[4], 0) << "descriptors left after the opens";
    EXPECT_LE(answer[5], 1) << "descriptors held by probes with no open";
    EXPECT_EQ(answer[6], 0) << "descriptors left after a probing thread ended";
}

// Under ThreadSanitizer, which keeps one table of descriptors for the whole
// process, the program gives no thread a table of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREADS_TAKE_OWN_DESCRIPTORS = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREADS_TAKE_OWN_DESCRIPTORS = false;
#else
constexpr bool THREADS_TAKE_OWN_DESCRIPTORS = true;
#endif
#else
constexpr bool THREADS_TAKE_OWN_DESCRIPTORS = true;
#endif

#define SKIP_UNLESS_THREADS_TAKE_OWN_DESCRIPTORS()                                            \
    if (!THREADS_TAKE_OWN_DESCRIPTORS) {                                                        \
        GTEST_SKIP() << "this build gives no thread descriptors of its own (ThreadSanitizer)"; \
    }

// A thread with descriptors of its own opens the very file it looked at,
// whatever the process's table holds under the same numbers (here a decoy
// under every free number), and reaches the process's directories only by
// opening them again.
TEST_P(OpenWays, AThreadWithDescriptorsOfItsOwnOpensWhatItLookedAt) {
    SKIP_UNLESS_THREADS_TAKE_OWN_DESCRIPTORS();
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    std::ofstream(root + "/x") << "ax";
    std::ofstream(root + "/decoy") << "decoy bytes";
    const std::vector<long> answer = inChild(GetParam(), [&]() -> std::vector<long> {
        const int decoy = ::open((root + "/decoy").c_str(), O_RDONLY);
        for (int fd = 3; fd < 64; ++fd) {
            if (::fcntl(fd, F_GETFD) < 0) ::dup2(decoy, fd);
        }
        const DirHandle shared = openDirectory(root);
        std::vector<long> numbers;
        std::thread own([&] {
            numbers.push_back(takeOwnDescriptors() ? 1 : 0);
            numbers.push_back(fileSizeAt(shared, "x") < 0 ? 1 : 0);
            const DirHandle mine = reopenDirectory(shared);
            numbers.push_back(fileSizeAt(mine, "x"));
            const FileHandle file = openForReadingAt(mine, "x");
            numbers.push_back(fileLength(file));
            unsigned char bytes[16] = {};
            numbers.push_back(static_cast<long>(readChunk(file, bytes, sizeof bytes)));
            numbers.push_back(bytes[0] == 'a' && bytes[1] == 'x' ? 1 : 0);
            closeFile(file);
            closeDirectory(mine);
        });
        own.join();
        closeDirectory(shared);
        return numbers;
    });
    EXPECT_ANSWERS(answer, 6);
    EXPECT_EQ(answer[0], 1) << "the thread took descriptors of its own";
    EXPECT_EQ(answer[1], 1) << "the process's directory is no directory of the thread's";
    EXPECT_EQ(answer[2], 2) << "the size probe in the reopened directory";
    EXPECT_EQ(answer[3], 2) << "the length of the file opened";
    EXPECT_EQ(answer[4], 2) << "the bytes read";
    EXPECT_EQ(answer[5], 1) << "the bytes are the file's";
}

INSTANTIATE_TEST_SUITE_P(Forms, OpenWays, testing::ValuesIn(OPEN_WAYS),
                         [](const testing::TestParamInfo<OpenWay>& way) { return std::string(way.param.name); });

}  // namespace

// What a thread with descriptors of its own opens is not in the process's
// table; the process's directories are opened again for it, the same
// directory however it changes meanwhile; its own are not opened again for
// anyone; the process's first thread keeps the table the others reopen from.
TEST(OwnDescriptors, AThreadsOpensAreItsOwn) {
    SKIP_UNLESS_THREADS_TAKE_OWN_DESCRIPTORS();
    const ScratchDirectory scratch;
    const std::string& root = scratch.path;
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
    std::ofstream(root + "/a/x") << "x";
    std::ofstream(root + "/a/y") << "yy";
    EXPECT_FALSE(takeOwnDescriptors());
    const DirHandle shared = openDirectory(root + "/a");
    ASSERT_NE(shared, NO_DIRECTORY);
    ASSERT_EQ(::rename((root + "/a").c_str(), (root + "/moved").c_str()), 0);
    DirectoryId sharedId{};
    ASSERT_TRUE(directoryIdentity(shared, sharedId));
    const long before = openDescriptors();
    long during = 0;
    std::set<std::string> names;
    bool sameDirectory = false;
    bool ownRefused = false;
    std::atomic<int> step{0};
    bool taken = false;
    std::thread own([&] {
        taken = takeOwnDescriptors();
        const DirHandle mine = reopenDirectory(shared);
        DirectoryId mineId{};
        sameDirectory = directoryIdentity(mine, mineId) && mineId == sharedId;
        while (nextEntry(mine)) names.insert(std::string(entryName(mine)));
        const FileHandle file = openForReadingAt(mine, "y");
        const DirHandle opened = openDirectory(root);
        ownRefused = reopenDirectory(opened) == NO_DIRECTORY;
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        closeFile(file);
        closeDirectory(opened);
        closeDirectory(mine);
    });
    while (step.load() != 1) std::this_thread::yield();
    during = openDescriptors();
    step = 2;
    own.join();
    closeDirectory(shared);
    ASSERT_TRUE(taken);
    EXPECT_EQ(during, before) << "the thread's opens are not the process's";
    EXPECT_TRUE(sameDirectory);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "x", "y"}));
    EXPECT_TRUE(ownRefused) << "a directory of a thread's own table is not opened again";
}
