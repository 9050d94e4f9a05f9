// Why a host operation failed. A failing operation answers its usual sentinel
// (SIZE_NOT_FOUND, NO_FILE, NO_DIRECTORY, 0 from nextEntry) and leaves the
// reason here, for this thread only, so that each thread asks about its own
// calls. Every operation that can fail sets it: 0 when it succeeded (for
// nextEntry, also when the directory simply ended).
#pragma once

// The system's error numbers (errno on POSIX, GetLastError on Windows) are
// positive; the host's own reasons are negative.
constexpr int FAILURE_NONE = 0;
// A FIFO, socket or device where a regular file or a directory was wanted.
constexpr int FAILURE_NOT_REGULAR = -1;
// The process may hold no more open files or directories.
constexpr int FAILURE_OUT_OF_HANDLES = -2;
// createForWriting: the name is the file the standard output already writes
// to, which must not be opened (and emptied) a second time.
constexpr int FAILURE_STANDARD_OUTPUT = -3;
// A directory where a file to read was wanted (the system's own number for
// this differs from host to host, and Windows has none).
constexpr int FAILURE_IS_DIRECTORY = -4;

// The program's own, never left by a host operation: work on a file that a
// thread gave up for want of something of the moment, not for anything of
// the file, so that the walking thread does it again.
// No memory was left for what the work needed (std::bad_alloc, caught at the
// thread's edge).
constexpr int FAILURE_OUT_OF_MEMORY = -5;
// A thread with a table of descriptors of its own could not open the file's
// directory again (reopenDirectory).
constexpr int FAILURE_NOT_REOPENED = -6;

// Whether `failure` left the work on a file undone for want of something of
// the moment (a descriptor, memory, the directory on another thread): the
// same work may succeed on the walking thread, or once a descriptor is free.
constexpr bool leftUndone(int failure) {
    return failure == FAILURE_OUT_OF_HANDLES || failure == FAILURE_OUT_OF_MEMORY ||
           failure == FAILURE_NOT_REOPENED;
}

// The reason the last host operation on this thread failed, FAILURE_NONE
// when it succeeded.
int lastFailure();
