// Trees and inputs prepared to mislead or stall a scan: control bytes in
// names, every byte a name can hold, reports that cannot be written, special
// files, very deep and very wide trees, and signals while the report is
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr double EMPTY_VALUE = 88888888.0;
constexpr double ERROR_VALUE = 99999999.0;

std::string crlf(const std::string& line) { return line + "\r\n"; }

// The number of bytes of the character that `text` begins with when they are
// well-formed UTF-8 of a character that may be shown (no C1 control, no
// bidirectional formatting), else 0.
std::size_t showableCharacter(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF7 || text.size() < length) return 0;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    const bool hidden = code <= 0x9F || code == 0x61C || code == 0x200E || code == 0x200F ||
                        (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    return hidden ? 0 : length;
}

// A path as the program shows it: printable ASCII and showable UTF-8
// characters as they are, every other byte as "?".
std::string shown(std::string_view path) {
    std::string text;
    while (!path.empty()) {
        const auto byte = static_cast<unsigned char>(path[0]);
        std::size_t length = byte >= 0x20 && byte < 0x7F ? 1 : showableCharacter(path);
        text += length == 0 ? std::string("?") : std::string(path.substr(0, length));
        path.remove_prefix(length == 0 ? 1 : length);
    }
    return text;
}

// The progress text of `path` and its wipe: cut by bytes, then shown.
std::string progressOf(std::string_view path) {
    if (path.size() <= 70) return progress(shown(path));
    return progress(shown(path.substr(0, 10)) + "..." + shown(path.substr(path.size() - 60)));
}

// One file of the tree as the report shows it.
struct Measured {
    std::string path;
    double value;
    std::string digits;  // the 7-character density text
};

// A file of `distinct` different byte values, each once, has the ABS density
// 2 * (1 - distinct / 256), exactly.
Measured ordinary(const std::string& path, int distinct) {
    const double value = 2.0 * (1.0 - distinct / 256.0);
    char text[64];
    std::snprintf(text, sizeof text, "%.10f", value);
    return {path, value, std::string(text, 7)};
}

Measured emptyOne(const std::string& path) { return {path, EMPTY_VALUE, "8888888"}; }
Measured errorOne(const std::string& path) { return {path, ERROR_VALUE, "9999999"}; }

std::string reportLine(const Measured& file, bool dataOnly) {
    std::string density = dataOnly ? file.digits : "(" + file.digits + ")";
    if (file.value == EMPTY_VALUE) density = "**EMPTY**";
    if (file.value == ERROR_VALUE) density = "!!ERROR!!";
    return crlf(density + (dataOnly ? "|" : " | ") + shown(file.path));
}

// The entry lines for `measured` (in walk order): sorted stably by density,
// sentinels only with -a.
std::string entryLines(std::vector<Measured> measured, bool dataOnly, bool showAll) {
    std::stable_sort(measured.begin(), measured.end(),
                     [](const Measured& a, const Measured& b) { return a.value < b.value; });
    std::string text;
    for (const Measured& file : measured) {
        if (showAll || file.value < EMPTY_VALUE) text += reportLine(file, dataOnly);
    }
    return text;
}

struct ConsoleForm {
    bool immediate = false;  // -p above every density: an immediate line each
    bool showAll = false;
    bool toFile = false;     // -o: the entry lines leave the console
};

// Everything on the console, in the normal form, for a walk over `measured`.
std::string consoleOf(const std::vector<Measured>& measured, ConsoleForm form) {
    std::string text = banner() + calculatingLine();
    for (const Measured& file : measured) {
        text += progressOf(file.path);
        if (form.immediate) text += reportLine(file, false);
    }
    text += header();
    if (!form.toFile) text += entryLines(measured, false, form.showAll);
    return text + "\r\n";
}

// --- Processes started by hand, for signals, pipes and limits -------------

// Reads from `fd` (non-blocking) into `bytes`: one byte at a time up to the
// first line end when `oneLine`, else everything up to the end of the data.
// False when nothing more came for `seconds`.
bool readFrom(int fd, std::string& bytes, bool oneLine, double seconds = 30) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(seconds * 1000));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char chunk[65536];
        const ssize_t got = read(fd, chunk, oneLine ? 1 : sizeof chunk);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) return !oneLine;
        bytes.append(chunk, static_cast<std::size_t>(got));
        if (oneLine && bytes.ends_with('\n')) return true;
    }
}

// --- Names that hold control bytes -----------------------------------------

class ControlBytes : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_WINE("a Win32 name cannot hold control characters");
        std::string everyControl = "ctl";
        for (int byte = 1; byte < 0x20; ++byte) everyControl += static_cast<char>(byte);
        everyControl += '\x7F';
        const std::pair<std::string, int> files[] = {
            {"new\nline", 256},
            {"carriage\rreturn", 192},
            {"back\b\b\bspace", 128},
            {"\x1b[2J\x1b[31mescape", 64},
            {"rub\x7Fout", 1},
            {"tab\tstop", 2},
            {everyControl, 4},
            // Longer than 70 bytes, with control bytes in both ends it keeps.
            {"\x1b]0;title\x07" + std::string(80, 'x') + "\r\n", 3},
        };
        for (const auto& [name, distinct] : files) {
            tree.file("c/" + name, distinctBytes(distinct));
            densities.emplace(name, distinct);
        }
        for (const std::string& name : readdirOrder(tree.path("c"))) {
            walked.push_back(ordinary("c/" + name, densities.at(name)));
        }
    }

    TempTree tree;
    std::map<std::string, int> densities;
    std::vector<Measured> walked;  // in walk order
};

TEST_F(ControlBytes, EveryTextThatShowsAPathShowsThemAsQuestionMarks) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string console;
        std::string reportFile;
    };
    const Case cases[] = {
        {"progress, immediate and report lines", {"-p", "5", "c"},
         consoleOf(walked, {.immediate = true}), ""},
        {"report file", {"-o", "out.txt", "c"}, consoleOf(walked, {.toFile = true}),
         entryLines(walked, false, false)},
        {"data only", {"-d", "c"}, entryLines(walked, true, false), ""},
        {"data only to a report file", {"-d", "-o", "out.txt", "c"}, "",
         entryLines(walked, true, false)},
        {"a single-file target", {"c/new\nline"},
         banner() + calculatingLine() + progressOf("c/new\nline") + header() +
             reportLine(ordinary("c/new\nline", 256), false) + "\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(tree.path("out.txt"), ignored);
        const RunResult result = run(c.args, tree.root);
        EXPECT_BYTES(c.console, result.out);
        EXPECT_BYTES(c.reportFile, tree.read("out.txt"));
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
    }
}

// One file for each byte a name can hold (all but "/" and NUL), and names of
// the longest length the system allows: all found, measured, and shown as
// themselves apart from the bytes that are neither printable ASCII nor part
// of a character that may be shown.
TEST(NameBytes, EveryByteAndTheLongestNamesAreFoundAndShown) {
    SKIP_UNDER_WINE("a Win32 name cannot hold control characters, '*', '?', ':', '\\' or bytes "
                    "that are no UTF-8");
    TempTree tree;
    std::vector<std::string> names;
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        if (byte != '/') names.push_back("b" + std::string(1, static_cast<char>(byte)));
    }
    names.push_back(std::string(255, 'L'));
    std::string euros;  // UTF-8 passes unchanged
    while (euros.size() < 255) euros += "\xE2\x82\xAC";
    names.push_back(euros);
    std::string highBytes;  // bytes that are no UTF-8 at all show as "?"
    for (int byte = 0x80; byte <= 0xFF; ++byte) highBytes += static_cast<char>(byte);
    names.push_back(highBytes + highBytes.substr(0, 127));
    for (const std::string& name : names) tree.file("n/" + name, "A");
    const std::vector<std::string> order = readdirOrder(tree.path("n"));
    ASSERT_EQ(names.size(), order.size());

    std::vector<Measured> walked;
    for (const std::string& name : order) walked.push_back(ordinary("n/" + name, 1));
    const RunResult result = run({"-p", "5", "n"}, tree.root);
    EXPECT_BYTES(consoleOf(walked, {.immediate = true}), result.out);
    EXPECT_EQ(0, result.status);
}

// --- Reports that cannot be written ----------------------------------------

TEST(ReportWriteFailure, IsReportedOnStandardErrorWithExitStatusOne) {
    SKIP_UNDER_WINE("the report is written to /dev/full, a Linux device that Wine does not "
                    "show Windows programs as a full disk");
    TempTree tree;
    tree.file("c/f", distinctBytes(1));
    tree.dir("none");
    tree.link("full\nlink", "/dev/full");
    const std::string line = reportLine(ordinary("c/f", 1), false);
    const std::string measuredOnly = banner() + calculatingLine() + progressOf("c/f") + header();
    const std::string fullDevice =
        "varnock: cannot write the report to /dev/full: No space left on device\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdoutPath;  // empty: a pipe
        std::string out;
        std::string err;
        int status;
        std::string reportFile;
    };
    const Case cases[] = {
        {"report file on a full device", {"-o", "/dev/full", "c"}, "", measuredOnly + "\r\n",
         fullDevice, 1, ""},
        {"data only", {"-d", "-o", "/dev/full", "c"}, "", "", fullDevice, 1, ""},
        {"the name shown has no control bytes", {"-o", "full\nlink", "c"}, "",
         measuredOnly + "\r\n",
         "varnock: cannot write the report to full?link: No space left on device\n", 1, ""},
        {"standard output on a full device", {"c"}, "/dev/full", "",
         "varnock: cannot write the report to standard output: No space left on device\n", 1,
         ""},
        {"only entry lines count", {"-o", "out.txt", "c"}, "/dev/full", "", "", 0, line},
        {"the help screen does not count", {"-h"}, "/dev/full", "", "", 0, ""},
        {"no report, nothing to fail", {"-o", "/dev/full", "none"}, "",
         banner() + calculatingLine() + "\r\n", "",
         0, ""},
        {"a report that is written", {"-o", "out.txt", "c"}, "", measuredOnly + "\r\n", "", 0,
         line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(tree.path("out.txt"), ignored);
        RunOptions options;
        options.stdoutPath = c.stdoutPath;
        const RunResult result = run(c.args, tree.root, options);
        EXPECT_BYTES(c.out, result.out);
        EXPECT_BYTES(c.err, result.err);
        EXPECT_EQ(c.status, result.status);
        EXPECT_BYTES(c.reportFile, tree.read("out.txt"));
    }
}

// A reader that goes away ends the program as it ends cat: by SIGPIPE.
TEST(ReportWriteFailure, AClosedPipeEndsTheProgramBySigpipe) {
    SKIP_UNDER_WINE("Windows has no SIGPIPE; WindowsPipe.AClosedPipeEndsTheProgramQuietly is "
                    "its form");
    TempTree tree;
    for (int i = 0; i < 20; ++i) tree.file("c/f" + std::to_string(i), distinctBytes(i + 1));
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    // The reader is gone before the program starts: a reader that left only
    // after the spawn could let a short report fit into the pipe first.
    close(ends[0]);
    const pid_t child = startProgram({"-r", "c"}, tree.root, {.stdoutFd = ends[1]});
    close(ends[1]);
    const Ending ending = waitForEnd(child, 20);
    EXPECT_FALSE(ending.hung);
    EXPECT_EQ(SIGPIPE, ending.signal);
}

// --- Special files -----------------------------------------------------------

void makeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << path;
    close(fd);
}

// FIFOs, sockets, devices and pseudo-files are never read and never block.
// Pseudo-files are regular files that report 0 bytes, so they show as empty.
// A program waiting to write into the FIFO is not let through: the FIFO is
// not even opened, so its writer stays blocked in its own open.
TEST(SpecialFiles, NeverBlockAreNeverOpenedAndShowAsErrors) {
    SKIP_UNDER_WINE("sockets, /dev and /proc files are Linux's; the FIFO in a walk is "
                    "Walk.AFifoNeverBlocksTheWalk");
    TempTree tree;
    tree.file("s/mz", "MZ");
    ASSERT_EQ(0, mkfifo(tree.path("s/fifo").c_str(), 0644));
    makeSocket(tree.path("s/sock"));
    tree.link("s/zero", "/dev/zero");
    tree.link("s/tty", "/dev/tty");
    tree.link("s/pty", "/dev/ptmx");
    tree.link("s/version", "/proc/version");
    tree.link("s/status", "/proc/self/status");
    std::vector<Measured> walked;
    for (const std::string& name : readdirOrder(tree.path("s"))) {
        const std::string path = "s/" + name;
        if (name == "mz") walked.push_back(ordinary(path, 2));
        else if (name == "version" || name == "status") walked.push_back(emptyOne(path));
        else walked.push_back(errorOne(path));
    }
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        open(tree.path("s/fifo").c_str(), O_WRONLY);
        _exit(0);
    }
    std::vector<Measured> specials = walked;
    std::erase_if(specials, [](const Measured& file) { return file.path == "s/mz"; });
    const std::string everything = entryLines(walked, true, true);
    const std::string executableOnly = reportLine(ordinary("s/mz", 2), true);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-a", "-d", "s"}, everything},
        {{"-a", "-d", "-PE", "s"}, entryLines(specials, true, true)},
        {{"-a", "-d", "-pe", "s"}, executableOnly},
        {{"-a", "s"}, consoleOf(walked, {.showAll = true})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions options;
        options.timeoutSeconds = 20;
        const RunResult result = run(c.args, tree.root, options);
        EXPECT_BYTES(c.out, result.out);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(0, waitpid(writer, &status, WNOHANG)) << "the FIFO was opened";
    const int reader = open(tree.path("s/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    waitpid(writer, &status, 0);
    close(reader);
}

// Names that a user flips between a regular file and a link to a FIFO, as
// fast as the system lets them, while the program walks their directory again
// and again: the FIFO is never opened. A writer waits in its blocking open of
// the FIFO, which only an open for reading (non-blocking or not) lets through,
// and counts those.
TEST(SpecialFiles, AFifoSwappedInDuringTheWalkIsNeverOpened) {
    SKIP_UNDER_WINE("a FIFO swapped in by a rename is Linux's");
    TempTree tree;
    const std::string fifo = tree.path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    constexpr int NAMES = 8;
    for (int i = 0; i < NAMES; ++i) {
        tree.file("t/x" + std::to_string(i), "regular");
        tree.link("spare" + std::to_string(i), fifo);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> fifoOpened{0};
    std::thread writer([&] {
        for (;;) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (stop.load()) {
                if (fd >= 0) close(fd);
                return;
            }
            if (fd >= 0) {
                ++fifoOpened;
                close(fd);
            }
        }
    });
    std::thread flipper([&] {
        while (!stop.load()) {
            for (int i = 0; i < NAMES; ++i) {
                const std::string spare = tree.path("spare" + std::to_string(i));
                const std::string name = tree.path("t/x" + std::to_string(i));
                renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
            }
        }
    });
    for (const char* workers : {"1", "15"}) {
        for (int i = 0; i < 40; ++i) {
            const RunResult result = run({"-j", workers, "-d", "-a", "t"}, tree.root);
            ASSERT_NE(std::string::npos, result.out.find("t/x")) << visible(result.out);
        }
    }
    stop.store(true);
    flipper.join();
    const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    close(release);
    EXPECT_EQ(0, fifoOpened.load());
}

// --- Deep and wide trees ----------------------------------------------------

// Makes `components` as directories one inside the other below the existing
// directory `base`, and the file `name` holding `content` in the deepest, with
// mkdirat and openat: no path handed to the system is longer than one name.
void makeChain(const std::string& base, const std::vector<std::string>& components,
               const std::string& name, std::string_view content) {
    int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const std::string& component : components) {
        ASSERT_EQ(0, mkdirat(dir, component.c_str(), 0755));
        const int child = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        ASSERT_GE(child, 0);
        dir = child;
    }
    const int file = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(dir);
    ASSERT_GE(file, 0);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(file, content.data(), content.size()));
    close(file);
}

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) path += component + "/";
    return path;
}

TEST(DeepTree, AFileBeyondThePathLimitIsFoundMeasuredAndReportedWhole) {
    SKIP_UNDER_WINE("its path of more than 4096 bytes is past Wine's own limit; the Windows form "
                    "is WindowsNames.AFileBelowAPathLongerThan260CharactersIsFound");
    TempTree tree;
    tree.dir("d");
    DeepRemoval removal{tree.path("d")};
    const std::vector<std::string> components(22, std::string(200, 'x'));
    makeChain(tree.path("d"), components, "deep.bin", distinctBytes(256));
    tree.file("d/top.bin", distinctBytes(1));
    const std::string deepPath = "d/" + joined(components) + "deep.bin";
    ASSERT_GT(deepPath.size(), 4096u);
    std::vector<Measured> walked;
    for (const std::string& name : readdirOrder(tree.path("d"))) {
        walked.push_back(name == "top.bin" ? ordinary("d/top.bin", 1) : ordinary(deepPath, 256));
    }
    const RunResult result = run({"-r", "d"}, tree.root);
    EXPECT_BYTES(consoleOf(walked, {}), result.out);
    EXPECT_EQ(0, result.status);
    const RunResult single = run({"-d", deepPath}, tree.root);
    EXPECT_BYTES(reportLine(ordinary(deepPath, 256), true), single.out);
}

// Each directory of the descent stays open while the walk is below it, so a
// deep tree needs more descriptors than the usual soft limit of 1024; the
// program takes what the hard limit allows rather than skip the depths.
TEST(DeepTree, DepthBeyondTheSoftLimitOfOpenFilesIsWalked) {
    SKIP_UNDER_WINE("it lowers the Linux limit of open files (RLIMIT_NOFILE), which binds Wine, "
                    "not the Windows program");
    TempTree tree;
    tree.dir("d");
    DeepRemoval removal{tree.path("d")};
    const std::vector<std::string> components(300, "a");
    makeChain(tree.path("d"), components, "hidden", distinctBytes(1));
    const int out = open(tree.path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const pid_t child = startProgram({"-r", "-d", "d"}, tree.root, {.stdoutFd = out, .openFileLimit = 64});
    close(out);
    const Ending ending = waitForEnd(child, 60);
    EXPECT_EQ(0, ending.status);
    EXPECT_BYTES(reportLine(ordinary("d/" + joined(components) + "hidden", 1), true),
                 tree.read("out.txt"));
}

TEST(WideTree, ADirectoryOfOneHundredThousandEntriesIsReportedWhole) {
    TempTree tree;
    tree.dir("w");
    const int dir = open(tree.path("w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < 100000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d", i);
        const int file = openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(1, write(file, "A", 1));
        close(file);
    }
    close(dir);
    std::string expected;
    for (const std::string& name : platformOrder(tree.path("w"))) {
        expected += reportLine(ordinary(platformPath("w/" + name), 1), true);
    }
    RunOptions options;
    options.timeoutSeconds = 240;
    const RunResult result = run({"-d", "w"}, tree.root, options);
    EXPECT_EQ(expected.size(), result.out.size());
    EXPECT_TRUE(expected == result.out) << "the report differs from the enumeration";
    EXPECT_EQ(0, result.status);
}

// --- Signals while the report is written ------------------------------------

// A report far larger than a pipe holds, written into a FIFO that the test
// reads: the program blocks in the middle of the report until the test goes on.
class SignalDuringReport : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_WINE("SIGHUP and SIGINT are Linux signals; Wine never delivers the console close "
                        "event, whose handler the unit tests call (ConsoleControl)");
        for (int i = 0; i < 5000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%06d", i);
            tree.file("t/" + std::string(90, 'n') + name, distinctBytes(1 + i % 200));
        }
        ASSERT_EQ(0, run({"-o", "whole.txt", "t"}, tree.root).status);
        whole = tree.read("whole.txt");
        ASSERT_GT(whole.size(), 400000u);
        ASSERT_EQ(0, mkfifo(tree.path("out.fifo").c_str(), 0644));
        reader = open(tree.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    void TearDown() override { close(reader); }

    // Starts the run and reads the report's first line from the FIFO.
    pid_t startAndReadFirstLine(const StartOptions& options = {}) {
        const pid_t child = startProgram({"-o", "out.fifo", "t"}, tree.root, options);
        EXPECT_TRUE(readFrom(reader, received, true)) << "no first line";
        return child;
    }

    TempTree tree;
    std::string whole;  // the report of an undisturbed run
    int reader = -1;
    std::string received;
};

TEST_F(SignalDuringReport, HangUpLeavesWholeLinesAndEndsTheProgramBySighup) {
    const pid_t child = startAndReadFirstLine();
    kill(child, SIGHUP);
    // Time for the clean-up to wait for the write that is blocked in the FIFO.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(readFrom(reader, received, false));
    const Ending ending = waitForEnd(child, 30);
    EXPECT_EQ(SIGHUP, ending.signal);
    EXPECT_TRUE(received.ends_with("\r\n"));
    EXPECT_TRUE(whole.starts_with(received)) << "a line is torn or out of place";
    EXPECT_LT(received.size(), whole.size()) << "the report ran on to its end";
}

// Started as by nohup, the program keeps the hang-up ignored and runs to its end.
TEST_F(SignalDuringReport, AHangUpIgnoredAtTheStartStaysIgnored) {
    const pid_t child = startAndReadFirstLine({.ignoreHangUp = true});
    kill(child, SIGHUP);
    EXPECT_TRUE(readFrom(reader, received, false));
    const Ending ending = waitForEnd(child, 30);
    EXPECT_EQ(0, ending.status);
    EXPECT_TRUE(whole == received) << "the report is not whole";
}

TEST_F(SignalDuringReport, InterruptEndsTheProgramAtOnce) {
    const pid_t child = startAndReadFirstLine();
    kill(child, SIGINT);
    const Ending ending = waitForEnd(child, 10);
    EXPECT_EQ(SIGINT, ending.signal);
}

}  // namespace
