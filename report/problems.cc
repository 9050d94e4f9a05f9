/*
 * Writes a problem as one line on the standard error, sets a flag that the run met one and, for a
 * run that keeps them, adds it to a list. One helper fills the list under its lock, another writes
 * the line and sets the flag; the public functions that tell or keep a problem call one or both,
 * with the reason given as a failure number or as text.
 */
#include "report/problems.h"

#include <string>

#include "host/console.h"
#include "host/text.h"
#include "report/printable.h"

namespace {

void keep(Problems& problems, std::string_view path, int failure, std::string_view reason,
          const ResultEntry* entry = nullptr, std::uint64_t seq = NO_SEQ) {
    // The flag is read before the lock is taken, so it has to be settled before other threads tell
    // problems.
    if (!problems.keeping) return;
    std::lock_guard<std::mutex> hold(problems.keptLock);
    problems.kept.push_back(
        ToldProblem{std::string(path), failure, std::string(reason), entry, seq});
}

void tell(Problems& problems, std::string_view path, std::string_view reason) {
    writeProblemLine(path, reason);
    problems.met.store(true, std::memory_order_relaxed);
}

}  // namespace

std::string problemLine(std::string_view path, std::string_view reason) {
    std::string line = "varnock: ";
    appendPrintable(line, path);
    line += ": ";
    line += reason;
    return line;
}

void writeProblemLine(std::string_view path, std::string_view reason) {
    printError(problemLine(path, reason));
}

void reportProblemText(Problems& problems, std::string_view path, std::string_view reason) {
    keep(problems, path, 0, reason);
    tell(problems, path, reason);
}

void reportProblem(Problems& problems, std::string_view path, int failure, std::uint64_t seq) {
    // The kept entry gets the failure number and an empty reason; only the line spells out the
    // system's text.
    keep(problems, path, failure, {}, nullptr, seq);
    tell(problems, path, systemErrorText(failure));
}

void tellFileProblem(Problems& problems, std::string_view path, int failure) {
    tell(problems, path, systemErrorText(failure));
}

void keepFileProblem(Problems& problems, std::string_view path, int failure,
                     const ResultEntry* entry, std::uint64_t seq) {
    keep(problems, path, failure, {}, entry, seq);
}

void reportOutputProblem(Problems& problems, std::string_view path, std::string_view doing,
                         int failure) {
    keep(problems, path, failure, {});
    std::string reason(doing);
    reason += ": ";
    reason += systemErrorText(failure);
    tell(problems, path, reason);
}

bool problemsReported(const Problems& problems) {
    return problems.met.load(std::memory_order_relaxed);
}

void keepUntoldProblem(Problems& problems, std::string_view path, std::string_view reason) {
    keep(problems, path, 0, reason);
}

// The list is handed out by reference and without the lock, so no thread may still be adding to
// it.
const std::vector<ToldProblem>& toldProblems(const Problems& problems) { return problems.kept; }
