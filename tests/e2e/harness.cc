/*
 * Starts the program under test as a child process, captures what it writes and how it ends, and
 * builds the bytes a test expects from it. run() composes a command line from the platform (native
 * or Wine) and the user (the current one or uid 65534), and runCommand() forks, drains both pipes
 * against a deadline and reaps the child. The text helpers ask the same underWine() as run(), so
 * expected and actual output follow one platform. That answer, the verdict on permissions and the
 * program's public copy are worked out on first use and kept for the life of the process, so the
 * environment must be set before then.
 */
#include "tests/e2e/harness.h"

#include "tests/expected/help_screen.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace fs = std::filesystem;

TempTree::TempTree() {
    std::string pattern = (fs::temp_directory_path() / "varnock-e2e-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so `pattern` holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    // Readable by the unprivileged user that permission cases run as.
    chmod(root.c_str(), 0755);
}

TempTree::~TempTree() {
    std::error_code ignored;
    // Give back what a test may have made unreadable, then remove it all.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // chmod() follows links: without this test a link to something like /dev/full would have
        // the mode of its target changed, outside the tree. A directory gets its mode back before
        // increment() tries to descend into it.
        if (!it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ignored);
}

std::string TempTree::path(const std::string& relative) const { return root + "/" + relative; }

void TempTree::file(const std::string& relative, std::string_view content) const {
    fs::path where = path(relative);
    fs::create_directories(where.parent_path());
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Catches a failed open as well, because that already sets the stream's fail state.
    if (!out) throw std::runtime_error("cannot write " + where.string());
}

void TempTree::dir(const std::string& relative) const { fs::create_directories(path(relative)); }

// `target` is stored as given and need not exist; a relative one is resolved from the link's own
// directory.
void TempTree::link(const std::string& relative, const std::string& target) const {
    fs::path where = path(relative);
    fs::create_directories(where.parent_path());
    if (symlink(target.c_str(), where.c_str()) != 0) throw std::runtime_error("symlink failed");
}

// A file that does not exist reads as "", which lets a test table expect "" where no report file
// should appear.
std::string TempTree::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string binary() {
    const char* path = std::getenv("VARNOCK_BINARY");
    if (!path || !*path) throw std::runtime_error("VARNOCK_BINARY is not set");
    return path;
}

namespace {

// The build tree may lie where uid 65534 cannot reach (a clone under /root),
// so permission cases as root run a copy of the program from a
// directory every user may enter.
std::string binaryForEveryone() {
    static const std::string copy = [] {
        std::string directory = (fs::temp_directory_path() / "varnock-e2e-bin-XXXXXX").string();
        if (!mkdtemp(directory.data())) throw std::runtime_error("mkdtemp failed");
        // mkdtemp() makes the directory with mode 0700, which would keep uid 65534 out.
        chmod(directory.c_str(), 0755);
        const std::string program = directory + "/" + fs::path(binary()).filename().string();
        fs::copy_file(binary(), program);
        chmod(program.c_str(), 0755);
        // The exit handler must be a plain function pointer and so can capture nothing; it reaches
        // the name through this static. Being constructed before atexit() is called, the string is
        // destroyed only after the handler has run.
        static const std::string removeAtExit = directory;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(removeAtExit, ignored);
        });
        return program;
    }();
    return copy;
}

const char SETPRIV[] = "/usr/bin/setpriv";

bool isRoot() { return geteuid() == 0; }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Wine refuses a prefix that another user owns: a run as uid 65534 takes the
// prefix made for it (tests/wine.cmake).
const char UNPRIVILEGED_PREFIX[] = "VARNOCK_UNPRIVILEGED_WINEPREFIX";

// The words that start a program as uid/gid 65534 with no other groups.
std::vector<std::string> asNobody() {
    return {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// Runs `command` (its first word a full path) as run() describes.
RunResult runCommand(std::vector<std::string> command, const std::string& workingDirectory,
                     const RunOptions& options) {
    // These pointers lead into the strings of `command`, which is this function's own copy and
    // must not change before execv() has used them.
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // The copies that dup2() makes in the child do not inherit O_CLOEXEC, so the program keeps
    // those and loses the original pipe ends at exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Asked before the fork, so that the child need not initialise the cached answer itself.
    const bool wine = underWine();
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        if (wine) fixAddressLayoutForWine();
        int in = open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY);
        dup2(in, 0);
        if (!options.stdoutPath.empty()) {
            // With output going to a file, the last write end of outPipe closes at exec: the
            // parent sees the end of that stream at once and `out` stays empty.
            int out = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
        } else {
            dup2(outPipe[1], 1);
        }
        dup2(errPipe[1], 2);
        // Comes after the opens above, so relative stdinPath and stdoutPath are resolved from the
        // harness's directory, not from workingDirectory.
        if (chdir(workingDirectory.c_str()) != 0) _exit(127);
        // An ignored signal stays ignored across exec; the default is restored so that a closed
        // pipe can end the program by SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        // _exit() skips the exit handlers and stdio buffers inherited from the harness; exit()
        // here could delete the shared copy of the program. A status of 127 can therefore mean
        // that the program never started.
        _exit(127);
    }
    // While the parent held a write end, read() would never report the end of the data and the
    // loop would run to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(options.timeoutSeconds * 1000));
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the streams not yet at their end. The loop waits for both pipes to close, not for the
    // child to exit, so a descendant that keeps one open prolongs it up to the deadline.
    int open = 2;
    bool killed = false;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[65536];
            ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll() passes over negative descriptors, so a finished stream no longer wakes
                // it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& pfd : fds) {
        if (pfd.fd >= 0) close(pfd.fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // Also makes the run count as unclean when the child exited by itself just before the kill.
    if (killed) result.err += "\n[killed after the timeout: the program hung]";
    return result;
}

// The first reason found why permission bits would not stop the program.
std::string probePermissions() {
    TempTree probe;
    probe.file("open", "x");
    probe.file("closed", "x");
    if (chmod(probe.path("closed").c_str(), 0) != 0) return "cannot make a mode-000 file";
    // Without root the program runs as the current user, so opening the file in this process
    // answers the question.
    if (!isRoot()) {
        const int fd = open(probe.path("closed").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "";
        close(fd);
        return "a mode-000 file is readable to uid " + std::to_string(getuid()) +
               " (a capability such as CAP_DAC_OVERRIDE, or a file system without permissions)";
    }
    if (underWine() && environment(UNPRIVILEGED_PREFIX).empty()) {
        return std::string("running as root under Wine, and no Wine prefix for uid 65534 (") +
               UNPRIVILEGED_PREFIX + ")";
    }
    if (access(SETPRIV, X_OK) != 0) {
        return std::string("running as root, and ") + SETPRIV +
               " (util-linux) is missing: it runs the program as uid 65534";
    }
    std::vector<std::string> readOpen = asNobody(), readClosed = asNobody();
    readOpen.insert(readOpen.end(), {"/bin/cat", probe.path("open")});
    readClosed.insert(readClosed.end(), {"/bin/cat", probe.path("closed")});
    // Calls runCommand() and not run(): an unprivileged run() asks whyPermissionsDoNotApply(),
    // whose static is still being initialised by this very probe.
    RunResult opened = runCommand(readOpen, "/", {});
    while (!opened.err.empty() && opened.err.back() == '\n') opened.err.pop_back();
    if (opened.err.starts_with("setpriv:")) {
        return "root cannot switch to uid 65534 (" + opened.err + ")";
    }
    // The readable file is checked first; otherwise a temporary directory closed to uid 65534
    // would pass for working permission bits.
    if (opened.status != 0 || opened.out != "x") {
        return "uid 65534 cannot read a mode-644 file under " + probe.root + " (" + opened.err + ")";
    }
    if (runCommand(readClosed, "/", {}).status == 0) {
        return "a mode-000 file is readable to uid 65534 (a file system without permissions?)";
    }
    return "";
}

}  // namespace

std::string whyPermissionsDoNotApply() {
    static const std::string reason = probePermissions();
    return reason;
}

DeepRemoval::~DeepRemoval() {
    // The shell sees the path between single quotes, so it must contain none itself. Declared
    // after its TempTree, this object is destroyed first and leaves that destructor a shallow
    // tree.
    const std::string command = "rm -rf -- '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

// `distinct` runs from 0 (an empty string) to 256; beyond that the cast wraps and values repeat.
std::string distinctBytes(int distinct) {
    std::string bytes;
    for (int value = 0; value < distinct; ++value) bytes += static_cast<char>(value);
    return bytes;
}

RunResult run(const std::vector<std::string>& args, const std::string& workingDirectory,
              const RunOptions& options) {
    std::vector<std::string> command;
    // Words are added from the outermost program inwards, since each starts the rest. As root
    // under Wine the result is setpriv with its options, env with two variables, the emulator, the
    // program's copy, then `args`.
    const bool asAnotherUser = options.unprivileged && isRoot();
    if (asAnotherUser) command = asNobody();
    if (underWine()) {
        if (asAnotherUser) {
            const std::string prefix = environment(UNPRIVILEGED_PREFIX);
            command.insert(command.end(), {"/usr/bin/env", "WINEPREFIX=" + prefix, "HOME=" + prefix});
        }
        command.push_back(environment("VARNOCK_EMULATOR"));
    }
    command.push_back(asAnotherUser ? binaryForEveryone() : binary());
    command.insert(command.end(), args.begin(), args.end());
    if (options.unprivileged) {
        const std::string reason = whyPermissionsDoNotApply();
        if (!reason.empty()) {
            // Records a failure without stopping: the program is still run below.
            ADD_FAILURE() << "a permission case cannot run here (" << reason
                          << "); begin the test with SKIP_UNLESS_PERMISSIONS_APPLY()";
        }
    }
    return runCommand(std::move(command), workingDirectory, options);
}

void expectCleanExit(const RunResult& result) {
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ("", result.err);
}

std::string visible(std::string_view bytes) {
    std::string shown;
    for (unsigned char c : bytes) {
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n\n";
        else if (c == '\b') shown += "\\b";
        else if (c == '\\') shown += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else shown += static_cast<char>(c);
    }
    return shown;
}

std::string banner() {
    return "\r\nVarnock (Build 42)\r\n\r\nByte-density scanner for packed and encrypted files\r\n\r\n";
}

std::string calculatingLine() { return "Calculating density for file ...\r\n"; }

std::string wipe() {
    std::string text;
    // Each round steps back, blanks a cell and steps back again. The count does not depend on the
    // text; the longest that progressOf() in hostile_test.cc builds is 10 + 3 + 60 = 73 bytes.
    for (int i = 0; i < 80; ++i) text += "\b \b";
    return text;
}

std::string progress(std::string_view shown) { return std::string(shown) + wipe(); }

std::string header() { return "(Density) | Filename\r\n" + std::string(62, '-') + "\r\n"; }

std::string helpScreen() {
    std::string text;
    for (const char* line : expected::HELP_SCREEN_LINES) text += std::string(line) + "\r\n";
    return text;
}

std::string longHelpScreen() {
    std::string text;
    for (const char* line : expected::LONG_HELP_SCREEN_LINES) text += std::string(line) + "\r\n";
    return text;
}

bool underWine() {
    static const bool wine = !environment("VARNOCK_EMULATOR").empty();
    return wine;
}

std::vector<std::string> programCommand() {
    if (underWine()) return {environment("VARNOCK_EMULATOR"), binary()};
    return {binary()};
}

// The argument 0xFFFFFFFF only queries the current personality, so its other flags are kept. The
// new layout takes effect at the next exec.
void fixAddressLayoutForWine() { personality(personality(0xFFFFFFFF) | ADDR_NO_RANDOMIZE); }

std::string separator() { return underWine() ? "\\" : "/"; }

std::string platformPath(std::string_view path) {
    std::string text(path);
    if (underWine()) std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::vector<std::string> platformOrder(const std::string& directory) {
    if (!underWine()) return readdirOrder(directory);
    const std::string lister = environment("VARNOCK_ENTRY_LISTER");
    if (lister.empty()) throw std::runtime_error("VARNOCK_ENTRY_LISTER is not set");
    RunResult listed =
        runCommand({environment("VARNOCK_EMULATOR"), lister, directory}, directory, {});
    if (listed.status != 0) throw std::runtime_error("cannot list " + directory + ": " + listed.err);
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    // The lister must end names with LF alone; getline() would leave a CR in the name.
    for (std::string name; std::getline(lines, name);) names.push_back(name);
    return names;
}

namespace {

// Code page 1252: its bytes 0x80 to 0x9F for the characters it places
// there (five of them unassigned), and Latin-1 above.
constexpr char32_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char cp1252Of(char32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<char>(code);
    for (int i = 0; i < 32; ++i) {
        // The index gives the byte: U+0160 stands at 10 and becomes 0x8A. Zeros mark unassigned
        // bytes, and a code found nowhere, such as U+0081, falls through to "?".
        if (CP1252_HIGH[i] == code && code != 0) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace

std::string shownName(std::string_view name) {
    if (!underWine()) return std::string(name);
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char lead = static_cast<unsigned char>(name[at]);
        // The lead byte alone decides the length, so `name` must be well-formed UTF-8.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's payload. For E2 82 AC the length is 3 and the mask 0x0F,
        // leaving 2; the next bytes make it 0x82, then 0x20AC, which is shown as the single byte
        // 0x80.
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t i = 1; i < length && at + i < name.size(); ++i) {
            code = (code << 6) | (static_cast<unsigned char>(name[at + i]) & 0x3F);
        }
        shown.push_back(cp1252Of(code));
        at += length;
    }
    return shown;
}

std::string errorLine(std::string_view message) {
    return "varnock: " + std::string(message) + (underWine() ? "\r\n" : "\n");
}

std::string problemLine(std::string_view path, Reason reason) {
    return errorLine(std::string(path) + ": " + (underWine() ? reason.windows : reason.linux));
}

std::string reportFileProblemLine(std::string_view path, Reason reason) {
    // The description travels as part of the path, so problemLine() still puts the reason last:
    // "varnock: out.txt: cannot create the report file (-o): Permission denied".
    return problemLine(std::string(path) + ": cannot create the report file (-o)", reason);
}

std::string pageProblemLine(std::string_view path, Reason reason) {
    return problemLine(std::string(path) + ": cannot write the page (--html)", reason);
}

std::vector<std::string> readdirOrder(const std::string& directory) {
    std::vector<std::string> names;
    DIR* stream = opendir(directory.c_str());
    // A directory that cannot be opened looks the same as an empty one to the caller.
    if (!stream) return names;
    while (dirent* entry = readdir(stream)) {
        // Copied at once, because the next readdir() may overwrite the entry.
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
    return names;
}

}  // namespace e2e
