#pragma once

#include <string>

// True when the file at `path` can be opened, is at least 2 bytes long and
// begins with the bytes 'M', 'Z'; false otherwise, every failure included.
// When `failure` is given it receives why the file could not be opened (a
// reason of host/failure.h), FAILURE_NONE when it was opened.
bool isPortableExecutable(const std::string& path, int* failure = nullptr);
