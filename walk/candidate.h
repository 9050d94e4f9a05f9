// What the walk does to a file before it shows anything of it, on any
// thread: the signature rules, then the measurement. What it then shows and
// records is the reporter's (report/reporter.h).
#pragma once

#include "density/density.h"
#include "density/file_at.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// Both steps: `selected` is false when the signature rules leave the file
// out (with the failure to tell in `measurement.failure`). A file whose opens
// found no descriptor free ends with FAILURE_OUT_OF_HANDLES, to be done again.
void measureCandidate(const FileAt& file, const Settings& settings,
                      const MeasureOptions& measuring, unsigned char* readBuffer, bool& selected,
                      Measurement& measurement);

// With `measuring.reuse`: takes the file's measurement from the earlier
// report when the file has not changed since (selected, as it was listed
// then). False when it is to be measured.
bool takeUnchanged(const FileAt& file, const MeasureOptions& measuring, bool& selected,
                   Measurement& measurement);

// Its two halves: the signature rules, true when the file goes on to be
// measured; then the measurement, which keeps the signature's answer. With
// --members a file that its own name or signature leaves out (`selected`
// false) is still measured for its members, if it has any.
bool testCandidate(const FileAt& file, const Settings& settings, bool& selected,
                   Measurement& measurement);
void measureTested(const FileAt& file, const MeasureOptions& measuring, unsigned char* readBuffer,
                   Measurement& measurement, bool selected = true);
