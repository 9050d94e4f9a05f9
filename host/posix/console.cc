#include "host/console.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "host/posix/io.h"

namespace {

bool consoleOpen = false;
CleanupRoutine hangUpCleanup = nullptr;
CleanupRoutine interruptCleanup = nullptr;
std::string lineBlock;  // reused, so a line costs no allocation

// Set once the hang-up clean-up begins. It may cut measurements short, and
// what a measurement that it cut tells (a density of the bytes read so far, or
// its failure) must never be shown: from then on the console writes nothing
// and the caller waits for the end of the process, as writeLine does.
std::atomic<bool> hangingUp{false};

void waitIfHangingUp() {
    if (!hangingUp.load(std::memory_order_acquire)) return;
    for (;;) ::pause();
}

// How long the clean-up may take after a hang-up. It waits for a file
// operation of the main thread to end, and that may be a write blocked for
// good (a FIFO whose reader stopped reading), as may its own writes.
constexpr long HANG_UP_PATIENCE_NANOSECONDS = 800'000'000;

// SIGINT and SIGTERM (and SIGHUP where no thread waits for it): the
// interrupt's clean-up, then the signal's default action. SA_RESETHAND has
// restored that action; the signal raised again, blocked while this runs,
// ends the process as soon as the handler returns.
void onInterrupt(int signal) {
    if (interruptCleanup) interruptCleanup();
    raise(signal);
}

// The interval timer's SIGALRM: the patience is over. Only the thread that
// waited for the hang-up takes SIGHUP now, with its default action.
void onPatienceOver(int) { kill(getpid(), SIGHUP); }

void catchUnlessIgnored(int signal, void (*handler)(int), int flags) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
    action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

void catchIfDefault(int signal, void (*handler)(int), int flags) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0 || (action.sa_flags & SA_SIGINFO) ||
        action.sa_handler != SIG_DFL) {
        return;
    }
    catchUnlessIgnored(signal, handler, flags);
}

// Has the process sent a SIGHUP once the patience is over. A POSIX timer
// holds a queued signal of its own, which a limit of pending signals
// (RLIMIT_SIGPENDING) may refuse; the interval timer needs none.
void armPatience() {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGHUP;
    timer_t timer;
    itimerspec once{};
    once.it_value.tv_nsec = HANG_UP_PATIENCE_NANOSECONDS;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
        if (timer_settime(timer, 0, &once, nullptr) == 0) return;
        timer_delete(timer);
    }
    catchUnlessIgnored(SIGALRM, onPatienceOver, 0);
    itimerval interval{};
    interval.it_value.tv_usec = HANG_UP_PATIENCE_NANOSECONDS / 1000;
    setitimer(ITIMER_REAL, &interval, nullptr);
}

// Waits for the terminal hang-up on a thread of its own, so the clean-up can
// take the locks of the file layer like any other caller. It touches nothing
// but the clean-up routine, whose state outlives every static object.
void* waitForHangUp(void*) {
    sigset_t hangUp;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    int signal = 0;
    while (sigwait(&hangUp, &signal) != 0) {
    }
    // From here on a SIGHUP, the patience's own included, ends the process as
    // the hang-up would have, wherever the clean-up stands.
    std::signal(SIGHUP, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);
    hangingUp.store(true, std::memory_order_release);
    armPatience();
    if (hangUpCleanup) hangUpCleanup();
    raise(SIGHUP);
    return nullptr;
}

}  // namespace

void openConsole(CleanupRoutine cleanup, CleanupRoutine interrupt) {
    hangUpCleanup = cleanup;
    interruptCleanup = interrupt;
    consoleOpen = true;
    // A write past the file-size limit (ulimit -f) is then a failed write,
    // reported as any other, instead of the end of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (interrupt) {
        catchUnlessIgnored(SIGINT, onInterrupt, SA_RESETHAND);
        catchUnlessIgnored(SIGTERM, onInterrupt, SA_RESETHAND);
        // The other signals that end a process by default: the same clean-up
        // first (a report file given its hidden name, between that and the
        // rename, is removed), then their own default action, a core dump
        // included. A handler the program was started with stays.
        for (const int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU}) {
            catchIfDefault(signal, onInterrupt, SA_RESETHAND);
        }
    }
    // Started with the hang-up ignored (nohup): it stays ignored, as the
    // caller asked; the run goes on to its end.
    struct sigaction inherited;
    if (sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
    sigset_t hangUp, before;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangUp, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t waiter;
    if (pthread_create(&waiter, &attributes, waitForHangUp, nullptr) != 0) {
        // No thread to be had (a limit of processes): the run goes on, and a
        // hang-up ends the process at once, as an interrupt does.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (interrupt) catchUnlessIgnored(SIGHUP, onInterrupt, SA_RESETHAND);
    }
    pthread_attr_destroy(&attributes);
}

// The locale's character set is UTF-8: the first of LC_ALL, LC_CTYPE and
// LANG that is set names it ("en_US.UTF-8", "C.utf8").
bool localeIsUtf8() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string lower;
        for (const char* c = value; *c; ++c) {
            lower.push_back(*c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
        }
        return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
    return false;
}

bool consoleShowsUnicode() { return ::isatty(STDOUT_FILENO) == 1 && localeIsUtf8(); }

int print(std::string_view text) {
    if (!consoleOpen || text.empty()) return 0;
    waitIfHangingUp();
    return writeFully(STDOUT_FILENO, text.data(), text.size());
}

int printLine(std::string_view text) {
    if (!consoleOpen) return 0;
    waitIfHangingUp();
    lineBlock.assign(text);
    lineBlock.append("\r\n");
    return writeFully(STDOUT_FILENO, lineBlock.data(), lineBlock.size());
}

void printError(std::string_view text) {
    waitIfHangingUp();
    std::string line(text);
    line.push_back('\n');
    writeFully(STDERR_FILENO, line.data(), line.size());
}

void closeConsole() { consoleOpen = false; }
