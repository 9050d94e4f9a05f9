// The walk with its files measured on several threads.
#pragma once

#include "report/results.h"
#include "settings/settings.h"
#include "walk/walker.h"

// Walks `settings.target` as walkDirectory does, with the signature tests and
// the measurements on `workers` threads of their own. Entries are met and
// suffix-tested in walk order on this thread, and everything that a file
// shows and records (progress text and wipe, problem line, result, immediate
// line) happens on this thread in walk order, byte for byte as walkDirectory
// does it: results are put back in order in memory, never on the output. At
// most a bounded window of files is in flight; a directory stays open while
// files in it are measured. `readBuffer` serves a file measured again here
// after the workers ran out of descriptors. Without a thread to spare it is
// walkDirectory.
void walkDirectoryInParallel(const Settings& settings, DirStack& stack, ResultList& results,
                             unsigned char* readBuffer, int workers);
