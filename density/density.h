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

// Measures `file`, reading through `readBuffer` (READ_CHUNK_SIZE bytes):
// status OK with both densities (and, when measuresVerdict(settings), the
// entropy and p), EMPTY for a file of 0 bytes, or ERROR with the reason (of
// host/failure.h) for a file that is missing, a directory, a special file,
// cannot be opened, or whose reading failed part-way (the end of the file is
// no failure). Unless `settings.dataOnly`, shows `file.path` as a progress
// line while it works and wipes it afterwards (showProgress, then
// measureFile, then wipeProgress).
// Several threads may measure at once, each with its own `readBuffer`. A large
// file is counted on up to `settings.workers` threads (0: one per processor)
// in all, shared with the other measurements running at the time; with 1 it
// is read on the calling thread alone. The measures are the same either way.
Measurement calculateDensity(const FileAt& file, const Settings& settings,
                             unsigned char* readBuffer);
// The same for the file at the whole path `path`.
Measurement calculateDensity(const std::string& path, const Settings& settings,
                             unsigned char* readBuffer);

// The measurement alone, without a word on the console. It counts in the
// run's budget of measuring threads for its whole length.
// With `profile` the file is measured in blocks in the same pass, and its
// sections when it is an ELF or PE file (see density/profile.h); the profile
// is filled for a file that was read, left empty (no blocks) otherwise.
Measurement measureFile(const FileAt& file, const Settings& settings, unsigned char* readBuffer,
                        FileProfile* profile = nullptr);

// The console side of a measurement: the progress text of `path`, and the
// wipe that blanks it and leaves the cursor at the start of the line.
void showProgress(std::string_view path);
void wipeProgress();

// The density from the 256 counts of a file of `length` bytes.
double densityOfCounts(const double counts[256], double length, DensityMode mode);

// The measurement of a file of `length` bytes (more than 0) from its 256
// counts: both densities, and with `withVerdict` the entropy and p.
Measurement measureCounts(const double counts[256], double length, bool withVerdict);

// Puts into `text` the progress text shown for `path`: the whole path up to
// 70 bytes, else its first 10 bytes, "..." and its last 60 bytes; each piece
// shown as printablePath shows it (a character cut in two shows as "?").
void makeProgressText(std::string_view path, std::string& text);
