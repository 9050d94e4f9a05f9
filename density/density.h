// The density of one file: how far the counts of its 256 byte values lie from
// an even spread, relative to its length. Lower means more evenly spread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "density/file_at.h"
#include "settings/measurement.h"

struct FileProfile;

// Bytes read per chunk, into one buffer that every measurement reuses.
constexpr std::size_t READ_CHUNK_SIZE = 65535;

// The stack a thread that measures files is given: measureFile's deepest
// calls take about a fifth of it (the histogram's tables most), the rest is
// the margin for the caller's frames and the C library's.
constexpr std::size_t MEASURING_STACK_BYTES = std::size_t{128} << 10;

// Measures `file`, reading through `readBuffer` (READ_CHUNK_SIZE bytes),
// without a word on the console: status OK with both densities (and, when
// measuresVerdict(settings), the entropy and p), EMPTY for a file of 0
// bytes, or ERROR with the reason (of host/failure.h) for a file that is
// missing, a directory, a special file, cannot be opened, or whose reading
// failed part-way (the end of the file is no failure).
// Several threads may measure at once, each with its own `readBuffer`. A large
// file is counted on up to `settings.workers` threads (0: one per processor)
// in all, shared with the other measurements running at the time; with 1 it
// is read on the calling thread alone. The measures are the same either way.
// It counts in the run's budget of measuring threads for its whole length.
// With `profile` the file is measured in blocks in the same pass, and its
// sections when it is an ELF or PE file (see density/profile.h); the profile
// is filled for a file that was read, left empty (no blocks) otherwise.
Measurement measureFile(const FileAt& file, const Settings& settings, unsigned char* readBuffer,
                        FileProfile* profile = nullptr);

// The density from the 256 counts of a file of `length` bytes.
double densityOfCounts(const double counts[256], double length, DensityMode mode);

// The measurement of a file of `length` bytes (more than 0) from its 256
// counts: both densities, and with `withVerdict` the entropy and p.
Measurement measureCounts(const double counts[256], double length, bool withVerdict);
