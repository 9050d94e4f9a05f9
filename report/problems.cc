#include "report/problems.h"

#include <atomic>
#include <mutex>
#include <string>

#include "host/console.h"
#include "host/text.h"
#include "report/printable.h"

namespace {
std::atomic<bool> problemMet{false};

// Problems are met on the measuring threads too.
std::mutex keptLock;
std::atomic<bool> keeping{false};
std::vector<KeptProblem> kept;
}  // namespace

void writeProblemLine(std::string_view path, std::string_view reason) {
    std::string line = "varnock: ";
    appendPrintable(line, path);
    line += ": ";
    line += reason;
    printError(line);
}

void reportProblemText(std::string_view path, std::string_view reason) {
    if (keeping.load(std::memory_order_acquire)) {
        // Kept under the same lock as the line is written, so the list has
        // the order of the lines.
        std::lock_guard<std::mutex> hold(keptLock);
        writeProblemLine(path, reason);
        kept.push_back({std::string(path), std::string(reason)});
    } else {
        writeProblemLine(path, reason);
    }
    problemMet.store(true, std::memory_order_relaxed);
}

void reportProblem(std::string_view path, int failure) {
    reportProblemText(path, systemErrorText(failure));
}

bool problemsReported() { return problemMet.load(std::memory_order_relaxed); }

void resetProblems() {
    problemMet.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(keptLock);
    keeping.store(false, std::memory_order_release);
    kept.clear();
}

void keepProblems() {
    keeping.store(true, std::memory_order_release);
}

std::vector<KeptProblem> keptProblems() {
    std::lock_guard<std::mutex> hold(keptLock);
    return kept;
}
