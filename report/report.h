// The report: a header on the console and one line per result entry, on the
// console or in the file named by `-o`.
#pragma once

#include <string>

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

// Writes the report of the sorted `list`. Nothing at all for an empty list.
ReportOutcome writeReport(const ResultList& list, const Settings& settings);
