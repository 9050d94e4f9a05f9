// What the parts of the POSIX files host share: the probes and opens
// (files.cc), the regular-only opens (regular_open.cc), the report files and
// their replacement (report_files.cc) and the watch of the written file
// (written_watch.cc).
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/stat.h>

#include "host/open_files.h"

// files.cc

// stat of `name`, component by component where the path is too long for one
// call. 0, or -1 with errno set.
int statPath(std::string_view name, struct stat& status);

// Sets lastFailure() to `reason` and answers NO_FILE.
FileHandle failedOpen(int reason);

// Enters the open descriptor `fd` in the table, with the file it replaces
// once finished when `replacement` is given (its strings are taken over),
// and with `opened` what the open's fstat found, for the fileLength and
// fileIdentity before the first read (none: they ask the system).
// On a full table the descriptor is closed, the replacement abandoned, and
// NO_FILE answered with the failure of EMFILE.
FileHandle enterInTable(int fd, const struct stat* opened, bool forWriting,
                        Replacement* replacement = nullptr);

// regular_open.cc

// The outcome of an open of a regular file: the descriptor and what fstat
// said of it, or -1 and the reason (an errno or a host reason).
struct RegularOpen {
    int fd = -1;
    int reason = 0;
    struct stat status {};
};

// EISDIR for a directory, FAILURE_NOT_REGULAR for anything else.
int notRegularReason(const struct stat& status);

// Whether this kernel opens regular files alone (asked once).
bool kernelOpensRegularOnly();

// Set once /proc turned out to be missing: the opens then look before they
// open instead.
bool procFileSystemMissing();

// The kernel's regular-only open and what fstat says of the file, or -1 and
// the reason: the open's errno, where the name is not a regular file the
// kernel's own number for it.
RegularOpen openRegularOnly(int parent, const char* name);

// The O_PATH look at `name` and what fstat said of it, or -1 and the reason.
RegularOpen lookWithoutOpening(int parent, const char* name);

// Opens the regular file that the O_PATH descriptor `looking` names for
// reading and closes `looking`.
RegularOpen reopenForReading(int parent, const char* name, int looking, const struct stat& status);

// Opens `name` for reading only if it is a regular file, by whatever way the
// system allows; a FIFO, device or directory is never opened for reading.
RegularOpen openRegular(int parent, const char* name);

// report_files.cc

// Forgets a replacement that never reached the table: nothing of it stays.
void abandonReplacement(Replacement& replacement);

// written_watch.cc

// A regular file was found or opened: the watch notes it when it is one of
// the watched files.
void noteIfWatched(const struct stat& status);
