// The report: a header on the console and one line per result entry, on the
// console or in the file named by `-o`.
#pragma once

#include <string>
#include <vector>

#include "settings/settings.h"
#include "report/results.h"

// The 7-character text of a density: the first seven characters of its
// "%.10f" form ("+Infinity", "-Infinity" and "NaN" for the non-finite values,
// negative zero as zero), padded with "0" when shorter.
std::string formatDensity(double density);

struct ReportOutcome {
    int writeError = 0;       // first failed entry-line write, 0 when none
    bool toOutputFile = false;  // the entry lines went to settings.outputFile
};

// What the report shows for an entry of this density.
enum class EntryLine {
    NONE,     // no line (a sentinel without -a, a negative density)
    DENSITY,  // the density and the path
    EMPTY,    // **EMPTY** (an empty file, or NaN), with -a only
    ERROR,    // !!ERROR!! (an unreadable file), with -a only
};
EntryLine entryLine(double density, bool showAll);

// The entries that have a line in the report of the sorted `list`, first to
// last, within the -n cap: the files every form of the report lists.
std::vector<const ResultEntry*> listedEntries(const ResultList& list, const Settings& settings);

// Writes the report of the sorted `list`. Nothing at all for an empty list.
ReportOutcome writeReport(const ResultList& list, const Settings& settings);
