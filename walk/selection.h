// The selection rules for one file met on a directory walk: suffix lists,
// executable signature, measurement and recording, lower limit, immediate line.
#pragma once

#include <string>
#include <string_view>

#include "settings/settings.h"
#include "report/results.h"

// The text after the last "." of `name`; empty when the name has no "." or
// ends in one.
std::string_view extensionOf(std::string_view name);

// True when the lower-cased `extension` equals one of the items of the star
// form `starList` (*dll*exe* holds dll and exe; ** holds the empty item).
bool suffixMatches(std::string_view extension, std::string_view starList);

// Applies every selection rule to the file `name` in the directory `dirPath`
// (which ends in the separator): at most one entry appended to `results`, at
// most one immediate line on the console.
void selectEntry(std::string_view dirPath, std::string_view name, const Settings& settings,
                 ResultList& results, unsigned char* readBuffer);
