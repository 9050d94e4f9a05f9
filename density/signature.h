#pragma once

#include <string>

// True when the file at `path` can be opened, is at least 2 bytes long and
// begins with the bytes 'M', 'Z'; false otherwise, every failure included.
bool isPortableExecutable(const std::string& path);
