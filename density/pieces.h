// Counting a large file's bytes in pieces, by position: holes of a sparse file
// are counted as zero bytes without being read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "density/histogram.h"
#include "host/files.h"

// Files of at least this many bytes are counted in pieces. Below it the
// buffered sequential reads cost less than looking for holes would.
constexpr std::int64_t PIECES_FROM_LENGTH = std::int64_t{1} << 20;

// The bytes one piece covers, at most.
constexpr std::uint64_t PIECE_LENGTH = std::uint64_t{4} << 20;

// Counts into `histogram` the bytes of the open `file` from 0 up to `length`
// (its length at the open), reading through `buffer` of `bufferSize` bytes.
// What a read delivers is counted, holes as zero bytes; a read that delivers
// nothing ends the count (the file ended early, or a read failed: readFailure
// tells which). A file that grew is counted only up to `length`.
void countInPieces(FileHandle file, std::uint64_t length, unsigned char* buffer,
                   std::size_t bufferSize, ByteHistogram& histogram);
