#pragma once

#include <string>

#include "density/file_at.h"
#include "settings/measurement.h"

// Whether `file` begins with the bytes 'M', 'Z', as the measurement records
// it: `signature` EXECUTABLE or OTHER (a file shorter than 2 bytes is
// OTHER), or NOT_READ with the reason in `failure` (of host/failure.h, or the
// system's error number of a read that failed) when it could not be opened
// or its first bytes could not be read. The other fields keep their defaults.
Measurement readSignature(const FileAt& file);

// True when the file at `path` can be opened, is at least 2 bytes long and
// begins with the bytes 'M', 'Z'; false otherwise, every failure included.
bool isPortableExecutable(const std::string& path);
