#include "report/problems.h"

#include <atomic>
#include <mutex>
#include <string>

#include "host/console.h"
#include "host/text.h"
#include "report/printable.h"

namespace {
std::atomic<bool> problemMet{false};

// Kept only for the records: a run that writes text keeps nothing.
std::atomic<bool> keeping{false};
std::mutex keptLock;
std::vector<ToldProblem> kept;

void keep(std::string_view path, int failure, std::string_view reason,
          const ResultEntry* entry = nullptr) {
    if (!keeping.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> hold(keptLock);
    kept.push_back(ToldProblem{std::string(path), failure, std::string(reason), entry});
}

void tell(std::string_view path, std::string_view reason) {
    writeProblemLine(path, reason);
    problemMet.store(true, std::memory_order_relaxed);
}
}  // namespace

void writeProblemLine(std::string_view path, std::string_view reason) {
    std::string line = "varnock: ";
    appendPrintable(line, path);
    line += ": ";
    line += reason;
    printError(line);
}

void reportProblemText(std::string_view path, std::string_view reason) {
    keep(path, 0, reason);
    tell(path, reason);
}

void reportProblem(std::string_view path, int failure) {
    keep(path, failure, {});
    tell(path, systemErrorText(failure));
}

void tellFileProblem(std::string_view path, int failure) { tell(path, systemErrorText(failure)); }

void keepFileProblem(std::string_view path, int failure, const ResultEntry* entry) {
    keep(path, failure, {}, entry);
}

void reportOutputProblem(std::string_view path, std::string_view doing, int failure) {
    keep(path, failure, {});
    std::string reason(doing);
    reason += ": ";
    reason += systemErrorText(failure);
    tell(path, reason);
}

bool problemsReported() { return problemMet.load(std::memory_order_relaxed); }

void resetProblems() {
    problemMet.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(keptLock);
    kept.clear();
}

void keepUntoldProblem(std::string_view path, std::string_view reason) { keep(path, 0, reason); }

void keepToldProblems() { keeping.store(true, std::memory_order_relaxed); }

const std::vector<ToldProblem>& toldProblems() { return kept; }
