#include "density/pieces.h"

#include <algorithm>

namespace {

// Hands out the pieces of one file in order, each within one stretch of data,
// and counts the holes between the stretches.
struct PieceQueue {
    FileHandle file = NO_FILE;
    std::uint64_t length = 0;      // nothing at or past it is counted
    std::uint64_t next = 0;        // where the next piece begins
    std::uint64_t stretchEnd = 0;  // end of the data stretch that `next` lies in
    bool holesKnown = true;        // false once the host cannot tell
    bool ended = false;            // the file ended, or a read failed
    std::uint64_t holeBytes = 0;   // zero bytes of holes passed over
};

// Finds the data stretch at or after `queue.next`, counting the hole before
// it. Answers false when nothing but a hole is left up to the length.
bool enterNextStretch(PieceQueue& queue) {
    std::uint64_t start = 0, end = 0;
    if (!queue.holesKnown || !findData(queue.file, queue.next, start, end)) {
        queue.holesKnown = false;
        queue.stretchEnd = queue.length;
        return true;
    }
    start = std::min(start, queue.length);
    queue.holeBytes += start - queue.next;
    queue.next = start;
    queue.stretchEnd = std::min(end, queue.length);
    return queue.next < queue.stretchEnd;
}

bool takePiece(PieceQueue& queue, std::uint64_t& start, std::uint64_t& end) {
    if (queue.ended || queue.next >= queue.length) return false;
    if (queue.next >= queue.stretchEnd && !enterNextStretch(queue)) {
        queue.ended = true;
        return false;
    }
    start = queue.next;
    end = std::min(queue.next + PIECE_LENGTH, queue.stretchEnd);
    queue.next = end;
    return true;
}

// Answers false when a read delivered nothing before the piece's end.
bool countPiece(FileHandle file, std::uint64_t start, std::uint64_t end, unsigned char* buffer,
                std::size_t bufferSize, ByteHistogram& histogram) {
    for (std::uint64_t at = start; at < end;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, end - at));
        const std::size_t delivered = readAt(file, at, buffer, wanted);
        if (delivered == 0) return false;
        countBytes(histogram, buffer, delivered);
        at += delivered;
    }
    return true;
}

}  // namespace

void countInPieces(FileHandle file, std::uint64_t length, unsigned char* buffer,
                   std::size_t bufferSize, ByteHistogram& histogram) {
    PieceQueue queue;
    queue.file = file;
    queue.length = length;
    std::uint64_t start = 0, end = 0;
    while (takePiece(queue, start, end)) {
        if (!countPiece(file, start, end, buffer, bufferSize, histogram)) queue.ended = true;
    }
    countRepeatedByte(histogram, 0, queue.holeBytes);
}
