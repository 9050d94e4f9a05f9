#pragma once

#include <string>

#include "density/file_at.h"

// True when `file` can be opened, is at least 2 bytes long and begins with
// the bytes 'M', 'Z'; false otherwise, every failure included. When `failure`
// is given it receives why the file could not be opened (a reason of
// host/failure.h) or why its first bytes could not be read (the system's
// error number), FAILURE_NONE when they were read.
bool isPortableExecutable(const FileAt& file, int* failure = nullptr);
// The same for the file at the whole path `path`.
bool isPortableExecutable(const std::string& path, int* failure = nullptr);
