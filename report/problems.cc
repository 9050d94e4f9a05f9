#include "report/problems.h"

#include <atomic>
#include <string>

#include "host/console.h"
#include "host/text.h"
#include "report/printable.h"

namespace {
std::atomic<bool> problemMet{false};
}  // namespace

void writeProblemLine(std::string_view path, std::string_view reason) {
    std::string line = "varnock: ";
    appendPrintable(line, path);
    line += ": ";
    line += reason;
    printError(line);
}

void reportProblemText(std::string_view path, std::string_view reason) {
    writeProblemLine(path, reason);
    problemMet.store(true, std::memory_order_relaxed);
}

void reportProblem(std::string_view path, int failure) {
    reportProblemText(path, systemErrorText(failure));
}

bool problemsReported() { return problemMet.load(std::memory_order_relaxed); }

void resetProblems() { problemMet.store(false, std::memory_order_relaxed); }
