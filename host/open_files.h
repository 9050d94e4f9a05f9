// The layer above the handle table that the system's hosts share (POSIX and
// Windows; the in-memory host keeps its own): the record of an open file,
// its buffered reads in sequence and by position, its writes and its close.
// What lies below differs: each host gives the record's system part and its
// replacement (host/posix/open_file.h, host/win32/open_file.h, with the
// inline system calls the layer makes) and defines the calls declared at the
// end of this file.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include "host/win32/open_file.h"
#else
#include "host/posix/open_file.h"
#endif
#include "host/file_buffer.h"
#include "host/file_identity.h"
#include "host/files.h"
#include "host/handle_table.h"

struct FileRecord {
    SystemFile system;  // what the system opened
    bool forWriting = false;
    // The length the open found, for a fileLength that comes right after it:
    // -1 where the host did not ask, and once it is used or a read came.
    std::int64_t openedLength = -1;
    // What the open found of the file (the host's own look, which the open
    // made anyway), for a fileIdentity that comes before the first read:
    // kept with identityFromOpen, until it is used or a read came.
    bool identityFromOpen = false;
    FileIdentity openedIdentity;
    // A file of createForWriting that takes the place of its name once
    // finished (the host's own).
    Replacement replacement;
    FileBuffer buffer;
};

// The open files. Records are kept and reused after a close, so a walk over
// many files allocates no buffers. Each record's lock is held by every
// operation on it, so the clean-up of a run cut short, which runs on another
// thread, waits for an operation in progress to end.
extern HandleTable<FileRecord> openFiles;

using HeldRecord = HandleTable<FileRecord>::Held;

inline HeldRecord held(FileHandle file) { return openFiles.find(file); }

// The buffer's write step: every byte to the system.
inline auto systemWrite(const FileRecord& record) {
    return [system = record.system](const void* source, std::size_t count) {
        return writeFully(system, source, count);
    };
}

// The system part of an open file for a read outside the record's lock, so
// that threads reading the same file at once do not wait for each other;
// false for a value that is not an open handle and once a read of the file
// has failed. No one closes a file while another thread reads it: the
// clean-up only marks its reads failed.
bool fileForReading(FileHandle file, SystemFile& system);

// The identity the open of `file` found, taken (a second call answers false),
// where it is still there: false once a read came, where the host kept none,
// and for a value that is not an open handle.
bool takeOpenedIdentity(FileHandle file, FileIdentity& identity);

// How a file that replaces its name is left at its close.
enum class Closing { FINISHED, CUT_SHORT };

// Defined by each host:

// Writes out what the held record still queues, settles its replacement,
// closes what the system opened and gives the record back. Answers the
// error of the first write that failed, 0 when every one succeeded.
int closeRecord(HeldRecord& open, Closing closing);

// The record of `file` for a write, held; empty when it names no open file.
// Where the clean-up of a run cut short is ending the process, a write waits
// for that end instead of racing it.
HeldRecord heldForWriting(FileHandle file);
