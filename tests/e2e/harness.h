// Runs the built program on real temporary trees and compares its bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace e2e {

struct RunResult {
    std::string out;   // standard output, every byte
    std::string err;   // standard error
    int status = -1;   // exit status; -1 when killed by a signal
    int signal = 0;    // the signal that ended it, 0 when it exited
};

struct RunOptions {
    // For permission cases: run the program as a user whom permission bits
    // stop: the current user when it is not root (a mode-000 file is
    // unreadable to its owner too), uid/gid 65534 through setpriv when root.
    // Such a test begins with SKIP_UNLESS_PERMISSIONS_APPLY().
    bool unprivileged = false;
    std::string stdoutPath;     // when set, standard output goes to this file
    double timeoutSeconds = 60;  // killed with SIGKILL after this (a hang is a failure)
    std::string stdinPath;       // when set, standard input comes from this file
};

// A fresh temporary directory, removed again with everything in it.
struct TempTree {
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    std::string root;  // absolute path, no trailing "/"

    // Creates `relative` (parent directories included) holding `content`.
    void file(const std::string& relative, std::string_view content) const;
    void dir(const std::string& relative) const;
    void link(const std::string& relative, const std::string& target) const;
    std::string path(const std::string& relative) const;
    std::string read(const std::string& relative) const;
};

// Removes, when it goes, a tree too deep for TempTree's own clean-up.
struct DeepRemoval {
    std::string path;
    ~DeepRemoval();
};

// `distinct` different byte values, 0 up, each once: a file of them has the
// ABS density 2 * (1 - distinct / 256), exactly.
std::string distinctBytes(int distinct);

// Runs the program with `args` in `workingDirectory` (tests pass relative
// targets). Standard input is /dev/null.
RunResult run(const std::vector<std::string>& args, const std::string& workingDirectory,
              const RunOptions& options = {});

// The program's path, from VARNOCK_BINARY.
std::string binary();

// Bytes with CR, LF, backspace and other control bytes made visible, for
// failure messages: "\r", "\n" (followed by a real line break), "\b", "\xNN".
std::string visible(std::string_view bytes);

// The five banner lines, the "Calculating density for file ..." line, and the
// progress text of `shown` followed by its 240-byte wipe.
std::string banner();
std::string calculatingLine();
std::string progress(std::string_view shown);
std::string wipe();

// The report header lines.
std::string header();

// The help screen, 32 lines with CR LF; that of --help, 46 lines.
std::string helpScreen();
std::string longHelpScreen();

// Names of the entries of `directory` in the order readdir gives them, "."
// and ".." left out.
std::vector<std::string> readdirOrder(const std::string& directory);

// Why permission cases cannot run here, or "" when they can: the user that
// RunOptions::unprivileged runs the program as must be kept out of a mode-000
// file and let into a mode-644 one in the temporary directory. Found out once.
std::string whyPermissionsDoNotApply();

// --- The platform the program is built for ---------------------------------
// The Windows program (varnock.exe) is tested from this same Linux harness:
// VARNOCK_EMULATOR names the program that runs it (Wine), and the
// expectations below take the Windows forms. Cases are written once, with
// "/" between path components, and pass through these helpers.

// True when the program under test is the Windows program run through Wine.
bool underWine();

// The words that start the program: the emulator, when there is one, then
// the program's path.
std::vector<std::string> programCommand();

// Called in the child that is about to start Wine (when underWine() said so
// before the fork): the process and what it starts get no random address
// layout. Wine's loader lies at the fixed address 0x7d000000 and its heap
// begins at a random place up to 1 GiB above it; now and then (about one
// start in a few thousand) that heap covers 0x7ffe0000, where Wine must map
// the shared page every Windows program reads, and Wine ends at once with
// status 1 and, its messages being off, without a word. With the layout
// fixed the heap begins right after the loader, far below that page.
void fixAddressLayoutForWine();

// The separator the program puts into the paths it builds: "\" for the
// Windows program, "/" otherwise.
std::string separator();

// `path`, written with "/" between its components, in the platform's form.
std::string platformPath(std::string_view path);

// Names of the entries of `directory` in the order the program's host
// delivers them, "." and ".." left out: readdirOrder on Linux; for the
// Windows program the order the Win32 host gives, asked of the lister built
// beside it (VARNOCK_ENTRY_LISTER), never of readdir (Wine sorts).
std::vector<std::string> platformOrder(const std::string& directory);

// A name (UTF-8) as the program shows it: as it is on Linux; for the Windows
// program in code page 1252 (Wine's for an English locale), every character
// the code page lacks as "?".
std::string shownName(std::string_view name);

// A reason the program gives for a problem, in both platforms' words (the
// Windows ones as Wine's FormatMessageW words them).
struct Reason {
    const char* linux;
    const char* windows;
};
inline constexpr Reason NO_SUCH_FILE{"No such file or directory", "File not found."};
inline constexpr Reason NO_SUCH_PATH{"No such file or directory", "Path not found."};
inline constexpr Reason PERMISSION_DENIED{"Permission denied", "Access denied."};
inline constexpr Reason IS_A_DIRECTORY{"Is a directory", "Is a directory"};
inline constexpr Reason NOT_A_FILE{"Not a regular file or directory",
                                   "Not a regular file or directory"};

// A line on the standard error: "varnock: MESSAGE" and the platform's line
// end (LF on Linux, CR LF for the Windows program).
std::string errorLine(std::string_view message);

// The standard-error line for a problem with `path` (as typed or built, in
// platform form): "varnock: PATH: REASON" and the platform's line end.
std::string problemLine(std::string_view path, Reason reason);

// The lines for a report file (-o) that could not be created and a page
// (--html) that could not be written: "varnock: PATH: WHAT: REASON".
std::string reportFileProblemLine(std::string_view path, Reason reason);
std::string pageProblemLine(std::string_view path, Reason reason);

// Exit status 0, no signal, nothing on the standard error.
void expectCleanExit(const RunResult& result);

// Names table cases by their `name` field.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace e2e

// Skips the current test, with the reason printed, when permission cases
// cannot run here; first thing in a permission test or in its fixture's SetUp.
#define SKIP_UNLESS_PERMISSIONS_APPLY()                                                 \
    do {                                                                               \
        const std::string reason_ = ::e2e::whyPermissionsDoNotApply();                 \
        if (!reason_.empty()) GTEST_SKIP() << "permission case not run: " << reason_;  \
    } while (false)

// Skips the current test, with the reason printed, for the Windows program
// under Wine, where the case has no meaning.
#define SKIP_UNDER_WINE(why)                                                           \
    do {                                                                               \
        if (::e2e::underWine()) GTEST_SKIP() << "not run under Wine: " << (why);       \
    } while (false)

// EXPECT_EQ for program output that shows both sides with visible control
// bytes when they differ.
#define EXPECT_BYTES(expected, actual)                                                 \
    EXPECT_EQ(expected, actual) << "expected:\n" << ::e2e::visible(expected)          \
                                << "\nactual:\n" << ::e2e::visible(actual)
