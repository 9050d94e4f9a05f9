// A file as a walk meets it: where it lies and the path that shows it.
#pragma once

#include <string_view>

#include "host/directories.h"

// `name` is the file's entry name inside the open directory `directory`, and
// `path` its whole path as it is shown and recorded. NO_DIRECTORY as
// `directory`: no directory is open for it, and it is looked up by `path`.
struct FileAt {
    DirHandle directory = NO_DIRECTORY;
    std::string_view name;
    std::string_view path;
};

// A file named by its whole path alone.
inline FileAt fileAtPath(std::string_view path) { return FileAt{NO_DIRECTORY, path, path}; }

// What the located host operations take with `file.directory`.
inline std::string_view nameForHost(const FileAt& file) {
    return file.directory == NO_DIRECTORY ? file.path : file.name;
}
