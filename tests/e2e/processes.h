// Starting the program by hand, for what the harness's run() cannot arrange:
// signals at chosen moments, standard output on a descriptor the test holds,
// and limits on the process.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

struct StartOptions {
    int stdoutFd = -1;  // standard output; -1: /dev/null
    int stderrFd = -1;  // standard error; -1: /dev/null
    // At most one process for the user (RLIMIT_NPROC 1), so that no thread can
    // be created; run as uid 65534 when the test runs as root, whom the limit
    // does not bind. `program` must then be reachable by that user.
    bool oneProcessOnly = false;
    const char* program = nullptr;  // nullptr: binary()
    bool ignoreHangUp = false;      // started as by nohup
    rlim_t openFileLimit = 0;       // soft limit of open files; 0: as inherited
    bool hardOpenFileLimit = false;  // the hard limit lowered to openFileLimit as well
    rlim_t fileSizeLimit = 0;        // largest file it may write, in bytes (ulimit -f); 0: as inherited
    bool noPendingSignals = false;   // no signal may be queued for it (prlimit --sigpending=0)
    int onlyProcessor = -1;          // runs on this processor alone, at the lowest priority; -1: anywhere
    rlim_t addressSpaceLimit = 0;    // bytes of address space (ulimit -v); 0: as inherited
    rlim_t stackLimit = 0;           // bytes of the main thread's stack (ulimit -s); 0: as inherited
    bool oneProcessor = false;       // runs on processor 0 alone (taskset -c 0)
    std::vector<std::string> environment{};  // NAME=VALUE added to the inherited ones
};

// In a child about to exec: the limit `resource` at `bytes`, soft and hard.
inline bool limitTo(int resource, rlim_t bytes) {
    const rlimit limit{bytes, bytes};
    return setrlimit(resource, &limit) == 0;
}

// In a child about to exec: processor 0 alone.
inline bool limitToOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// In a child about to exec: at most one process for its user, as uid 65534
// when running as root. False when that could not be arranged.
inline bool limitToOneProcess() {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
        return false;
    }
    const rlimit one{1, 1};
    return setrlimit(RLIMIT_NPROC, &one) == 0;
}

// Starts the program with `args` in `workingDirectory`, with every signal at
// its default action (the hang-up ignored when asked) and none blocked. The
// Windows program starts through its emulator, as run() starts it; the
// signals and limits set here then reach the emulator.
inline pid_t startProgram(const std::vector<std::string>& args, const std::string& workingDirectory,
                          const StartOptions& options = {}) {
    std::vector<std::string> command = programCommand();
    if (options.program) command.back() = options.program;
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The leak check of a sanitizer build needs a thread of its own at the
    // end, which the process limit forbids as well; the other checks stay.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const bool replaced = options.oneProcessOnly && std::string_view(*variable).starts_with("ASAN_OPTIONS=");
        if (!replaced) environment.push_back(*variable);
    }
    if (options.oneProcessOnly) {
        const char* asanOptions = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") + ":detect_leaks=0");
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const bool wine = underWine();
    const pid_t child = fork();
    if (child != 0) return child;
    if (wine) fixAddressLayoutForWine();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
    if (options.ignoreHangUp) signal(SIGHUP, SIG_IGN);
    if (options.openFileLimit != 0) {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = options.openFileLimit;
        if (options.hardOpenFileLimit) limit.rlim_max = options.openFileLimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (options.fileSizeLimit != 0) {
        const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.onlyProcessor >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(options.onlyProcessor, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0 || nice(19) == -1) _exit(126);
    }
    if (options.noPendingSignals) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(126);
    }
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : devNull, 1);
    dup2(options.stderrFd >= 0 ? options.stderrFd : devNull, 2);
    // Only the three standard descriptors go on: a limit of open files then
    // leaves the program what it says, whatever the test runner holds open.
    close_range(3, ~0U, 0);
    if (chdir(workingDirectory.c_str()) != 0) _exit(127);
    if (options.oneProcessOnly && !limitToOneProcess()) _exit(126);
    if (options.addressSpaceLimit != 0 && !limitTo(RLIMIT_AS, options.addressSpaceLimit)) _exit(126);
    if (options.stackLimit != 0 && !limitTo(RLIMIT_STACK, options.stackLimit)) _exit(126);
    if (options.oneProcessor && !limitToOneProcessor()) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

struct Ending {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // the signal that ended it
    bool hung = false;
    double seconds = 0;  // from the call to the end
};

// Waits for `child`, at most `seconds`; a child that takes longer is killed.
inline Ending waitForEnd(pid_t child, double seconds) {
    Ending ending;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ending.hung = true;
            return ending;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ending.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ending.exited = WIFEXITED(status);
    if (ending.exited) ending.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    return ending;
}

// Everything that comes from `fd` until its writers are gone.
inline std::string readToEnd(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

struct PipedRun {
    std::string out;  // standard output, every byte
    std::string err;  // standard error
    Ending ending;
};

// Starts the program as startProgram does, with its standard output and
// error on pipes (`options`' descriptors for them are not used), reads both
// to their end and waits for it at most `seconds`. The standard error is read
// after the standard output: it is small enough to wait in its pipe.
inline PipedRun runOnPipes(const std::vector<std::string>& args, const std::string& workingDirectory,
                           StartOptions options, double seconds) {
    PipedRun run;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the standard output";
        return run;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the standard error";
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    options.stdoutFd = outPipe[1];
    options.stderrFd = errPipe[1];
    const pid_t child = startProgram(args, workingDirectory, options);
    close(outPipe[1]);
    close(errPipe[1]);
    run.out = readToEnd(outPipe[0]);
    run.err = readToEnd(errPipe[0]);
    close(outPipe[0]);
    close(errPipe[0]);
    run.ending = waitForEnd(child, seconds);
    return run;
}

// Everything the program writes with its standard output and standard error
// in one stream (one pipe), as on a terminal or with "2>&1".
inline std::string mergedOutput(const std::vector<std::string>& args, const std::string& workingDirectory,
                                double seconds = 120) {
    int both[2];
    if (pipe2(both, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the output";
        return "";
    }
    const pid_t child = startProgram(args, workingDirectory, {.stdoutFd = both[1], .stderrFd = both[1]});
    close(both[1]);
    std::string bytes = readToEnd(both[0]);
    close(both[0]);
    const Ending ending = waitForEnd(child, seconds);
    EXPECT_FALSE(ending.hung) << "the program hung";
    return bytes;
}

// A copy of the program in a directory that every user may enter (the build
// tree may lie where uid 65534 cannot reach), removed with the object.
struct ProgramForEveryone {
    ProgramForEveryone() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnock-e2e-bin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        chmod(directory.c_str(), 0755);
        path = directory + "/varnock";
        std::filesystem::copy_file(binary(), path);
        chmod(path.c_str(), 0755);
    }
    ~ProgramForEveryone() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    ProgramForEveryone(const ProgramForEveryone&) = delete;
    ProgramForEveryone& operator=(const ProgramForEveryone&) = delete;
    std::string directory, path;
};

}  // namespace e2e
