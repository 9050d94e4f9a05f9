// The selection rules for one file met on a directory walk: suffix lists,
// executable signature, measurement and recording, lower limit, immediate line.
#pragma once

#include <string>
#include <string_view>

#include "density/density.h"
#include "density/file_at.h"
#include "report/problems.h"
#include "report/results.h"
#include "settings/settings.h"

// The text after the last "." of `name`; empty when the name has no "." or
// ends in one.
std::string_view extensionOf(std::string_view name);

// True when the lower-cased `extension` equals one of the items of the star
// form `starList` (*dll*exe* holds dll and exe; ** holds the empty item).
bool suffixMatches(std::string_view extension, std::string_view starList);

// False when the suffix lists (-s, -S) leave the file `name` out.
bool passesSuffixLists(std::string_view name, const Settings& settings);

// Whether the signature rules (-pe, -PE) are in force.
bool signatureMatters(const Settings& settings);

// False when the signature rules (-pe, -PE) leave `file` out. Puts the
// answer in `tested.signature` (NOT_READ when the file could not be opened)
// and in `tested.failure` the reason to tell when the file is left out
// because its signature could not be read (-pe), or FAILURE_OUT_OF_HANDLES
// when the test could not even open it for want of descriptors; else
// FAILURE_NONE.
bool passesSignatureRules(const FileAt& file, const Settings& settings, Measurement& tested);

// What the walk does to a file before it shows anything of it, on any
// thread: the signature rules, then the measurement. `selected` is false
// when the signature rules leave the file out (with the failure to tell in
// `measurement.failure`). A file whose opens found no descriptor free ends
// with FAILURE_OUT_OF_HANDLES, to be done again.
void measureCandidate(const FileAt& file, const Settings& settings,
                      const MeasureOptions& measuring, unsigned char* readBuffer, bool& selected,
                      Measurement& measurement);

// Its two halves: the signature rules, true when the file goes on to be
// measured; then the measurement, which keeps the signature's answer.
bool testCandidate(const FileAt& file, const Settings& settings, bool& selected,
                   Measurement& measurement);
void measureTested(const FileAt& file, const MeasureOptions& measuring, unsigned char* readBuffer,
                   Measurement& measurement);

// Tells a file the run could not measure or test, unless it is a special
// file (FIFO, socket, device), which is no file to measure.
void reportUnmeasuredFile(Problems& problems, std::string_view path, int failure);

// What follows the measurement: records `path` with `measurement` unless the
// lower limit leaves it out, and prints its immediate line under -p.
void recordResult(std::string_view path, const Measurement& measurement,
                  const Settings& settings, ResultList& results, Problems& problems);
