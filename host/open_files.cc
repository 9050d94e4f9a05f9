/*
 * Carries out the operations on open files by turning a handle into its record in one shared table
 * and working on that record while it is held. Sequential reads and writes go through the record's
 * buffer, whereas reads by position take a copy of the system file and run without holding the
 * record. The first read error stays in the buffer's state, where readFailure finds it. What the
 * open learned of length and identity is handed out at most once, and only before reading starts.
 */
#include "host/open_files.h"

HandleTable<FileRecord> openFiles;

namespace {

// take(n) over the system's reads in sequence; see readChunk, readByte, atEnd.
std::size_t take(FileRecord& record, unsigned char* destination, std::size_t n) {
    // What the open found may be out of date once reading starts, so later questions must go to
    // the system.
    record.openedLength = -1;
    record.identityFromOpen = false;
    return takeBytes(record.buffer, destination, n, [&record](void* to, std::size_t count) {
        int error = 0;
        const std::size_t got = readInSequence(record.system, to, count, error);
        noteReadError(record.buffer, error);
        return got;
    });
}

// Finds the record afresh because readAt no longer holds it; if the handle has been closed since,
// the error is dropped.
void noteFailedRead(FileHandle file, int error) {
    const HeldRecord open = held(file);
    if (FileRecord* record = open.get()) noteReadError(record->buffer, error);
}

// A write of the file: `put` queues the bytes in the record's buffer.
template <typename Put>
std::size_t writeToFile(FileHandle file, Put put) {
    const HeldRecord open = heldForWriting(file);
    FileRecord* record = open.get();
    return record ? put(*record) : 0;
}

}  // namespace

bool fileForReading(FileHandle file, SystemFile& system) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    if (!record || record->buffer.readError != 0) return false;
    record->openedLength = -1;
    record->identityFromOpen = false;
    system = record->system;
    return true;
}

bool takeOpenedIdentity(FileHandle file, FileIdentity& identity) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    if (!record || !record->identityFromOpen || record->buffer.readError != 0) return false;
    record->identityFromOpen = false;
    identity = record->openedIdentity;
    return true;
}

std::int64_t fileLength(FileHandle file) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    if (!record) return -1;
    // A length of 0 is a valid answer, so -1 marks that none is kept; a second call asks the
    // system.
    if (record->openedLength >= 0) {
        const std::int64_t length = record->openedLength;
        record->openedLength = -1;
        return length;
    }
    return lengthNow(record->system);
}

std::size_t readChunk(FileHandle file, unsigned char* destination, std::size_t count) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    return record ? take(*record, destination, count) : 0;
}

unsigned char readByte(FileHandle file) {
    unsigned char byte = 0;
    const HeldRecord open = held(file);
    if (FileRecord* record = open.get()) take(*record, &byte, 1);
    return byte;
}

bool atEnd(FileHandle file) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    if (!record) return true;
    // Looking ahead means really taking a byte, which may refill the buffer; putting it back keeps
    // it next in line.
    unsigned char scratch;
    if (take(*record, &scratch, 1) == 0) return true;
    putBackByte(record->buffer);
    return false;
}

std::size_t readAt(FileHandle file, std::uint64_t offset, unsigned char* destination,
                   std::size_t count) {
    SystemFile system;
    if (!fileForReading(file, system)) return 0;
    std::size_t delivered = 0;
    // A read may deliver less than asked: with count 10 and 6 bytes delivered, the next asks for 4
    // at offset + 6.
    while (delivered < count) {
        int error = 0;
        const std::size_t got =
            readAtOffset(system, offset + delivered, destination + delivered, count - delivered, error);
        if (error != 0) noteFailedRead(file, error);
        if (got == 0) break;
        delivered += got;
    }
    return delivered;
}

int readFailure(FileHandle file) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    return record ? record->buffer.readError : 0;
}

std::size_t writeLine(FileHandle file, std::string_view text) {
    return writeToFile(file, [&](FileRecord& record) {
        return putLine(record.buffer, text, systemWrite(record));
    });
}

std::size_t writeText(FileHandle file, std::string_view text) {
    return writeToFile(file, [&](FileRecord& record) {
        return putText(record.buffer, text, systemWrite(record));
    });
}

void closeFile(FileHandle file) { finishFile(file); }

int finishFile(FileHandle file) {
    HeldRecord open = held(file);
    return open ? closeRecord(open, Closing::FINISHED) : 0;
}
