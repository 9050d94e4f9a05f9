// Problems met on the way: a path that could not be read, a directory that
// could not be opened. Each is one line on the standard error, written when it
// is met, and any of them makes the run end with exit status 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Writes "varnock: PATH: REASON", the path shown as in the report and the
// reason the system's text for `failure` (host/failure.h), and counts it.
void reportProblem(std::string_view path, int failure);

// The same with a reason of the program's own.
void reportProblemText(std::string_view path, std::string_view reason);

// Writes that line alone, not counted (a problem on the command line ends the
// run with a status of its own).
void writeProblemLine(std::string_view path, std::string_view reason);

// Whether a problem was reported in this run.
bool problemsReported();

// Forgets the problems reported so far (for tests that run several times),
// the kept ones too, and stops keeping them.
void resetProblems();

// A problem as it was reported: the path as the program holds it (not the
// shown form) and the reason's text.
struct KeptProblem {
    std::string path;
    std::string reason;
};

// From now on every counted problem is also kept, in the order of its line,
// for a report that lists them (the HTML page).
void keepProblems();

// The problems kept since keepProblems.
std::vector<KeptProblem> keptProblems();
