// The buffered reading and writing steps that every host layer shares: they
// decide which system reads and writes happen, so they must be the same
// whatever lies below. A host supplies its own read and write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "host/files.h"

struct FileBuffer {
    std::size_t filled = 0;       // bytes the last refill put into the buffer
    std::size_t undelivered = 0;  // the last of those not handed out yet
    std::size_t waiting = 0;      // bytes queued for writing
    int writeError = 0;           // first failed write, kept for finishFile
    int readError = 0;            // first failed read, kept for readFailure
    unsigned char bytes[FILE_BUFFER_SIZE];
};

inline void resetBuffer(FileBuffer& buffer) {
    buffer.filled = buffer.undelivered = buffer.waiting = 0;
    buffer.writeError = 0;
    buffer.readError = 0;
}

inline void noteWriteError(FileBuffer& buffer, int error) {
    if (error != 0 && buffer.writeError == 0) buffer.writeError = error;
}

// A read failed: the file delivers no byte any more, so that a read loop ends
// and its caller can tell the failure from the end of the file.
inline void noteReadError(FileBuffer& buffer, int error) {
    if (error != 0 && buffer.readError == 0) buffer.readError = error;
}

// take(n): delivers up to n bytes. What the buffer holds comes first; a rest of
// FILE_BUFFER_SIZE bytes or more is read straight into the destination, a
// smaller rest through one refill of the whole buffer. `read(destination,
// count)` answers the bytes it delivered, 0 after a failure, which it notes
// with noteReadError. After a failed read nothing is delivered.
template <typename Read>
std::size_t takeBytes(FileBuffer& buffer, unsigned char* destination, std::size_t n, Read read) {
    if (buffer.readError != 0) return 0;
    const unsigned char* next = buffer.bytes + (buffer.filled - buffer.undelivered);
    if (buffer.undelivered >= n) {
        std::memcpy(destination, next, n);
        buffer.undelivered -= n;
        return n;
    }
    const std::size_t held = buffer.undelivered;
    std::memcpy(destination, next, held);
    buffer.undelivered = 0;
    const std::size_t wanted = n - held;
    if (wanted >= FILE_BUFFER_SIZE) {
        buffer.filled = 0;
        return held + read(destination + held, wanted);
    }
    const std::size_t got = read(buffer.bytes, FILE_BUFFER_SIZE);
    const std::size_t copied = std::min(wanted, got);
    std::memcpy(destination + held, buffer.bytes, copied);
    buffer.filled = got;
    buffer.undelivered = got - copied;
    return held + copied;
}

// Makes the byte that the last take delivered from the buffer the next one
// again (the put-back of atEnd).
inline void putBackByte(FileBuffer& buffer) { buffer.undelivered += 1; }

// `write(source, count)` writes every byte and answers 0, or the error number.
template <typename Write>
void flushBytes(FileBuffer& buffer, Write write) {
    if (buffer.waiting == 0) return;
    noteWriteError(buffer, write(buffer.bytes, buffer.waiting));
    buffer.waiting = 0;
}

// put(n): queues n bytes while they leave room in the buffer; otherwise flushes
// first, then writes a block of FILE_BUFFER_SIZE bytes or more straight from
// the source and queues a smaller one. Answers the bytes accepted.
template <typename Write>
std::size_t putBytes(FileBuffer& buffer, const char* source, std::size_t n, Write write) {
    if (FILE_BUFFER_SIZE - buffer.waiting > n) {
        std::memcpy(buffer.bytes + buffer.waiting, source, n);
        buffer.waiting += n;
        return n;
    }
    flushBytes(buffer, write);
    if (n >= FILE_BUFFER_SIZE) {
        const int error = write(source, n);
        noteWriteError(buffer, error);
        return error == 0 ? n : 0;
    }
    std::memcpy(buffer.bytes, source, n);
    buffer.waiting = n;
    return n;
}

// writeText: the text alone.
template <typename Write>
std::size_t putText(FileBuffer& buffer, std::string_view text, Write write) {
    return text.empty() ? 0 : putBytes(buffer, text.data(), text.size(), write);
}

// writeLine: the text, when there is one, then CR LF. Answers the bytes
// accepted.
template <typename Write>
std::size_t putLine(FileBuffer& buffer, std::string_view text, Write write) {
    std::size_t accepted = 0;
    if (!text.empty()) accepted = putBytes(buffer, text.data(), text.size(), write);
    return accepted + putBytes(buffer, "\r\n", 2, write);
}
