// Directory enumeration: the entries of one directory, one at a time. Any
// number of enumerations may be open at once; each keeps its own position.
#pragma once

#include <cstdint>
#include <string_view>

// An open enumeration. Opaque; NO_DIRECTORY (0) names none and is accepted by
// every operation.
using DirHandle = std::uint64_t;
constexpr DirHandle NO_DIRECTORY = 0;

// Answers of entryType.
constexpr int ENTRY_NONE = 0;       // the handle NO_DIRECTORY
constexpr int ENTRY_FILE = 1;       // anything that is not a directory
constexpr int ENTRY_DIRECTORY = 2;  // a directory, links followed

// What tells two directories apart however they were reached.
struct DirectoryId {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const DirectoryId&) const = default;
};

// Opens an enumeration of every entry of the directory `path` (the empty path
// is the current directory). Answers NO_DIRECTORY when it cannot be opened;
// lastFailure() then tells why (FAILURE_OUT_OF_HANDLES when the process holds
// as many open files and directories as it may).
DirHandle openDirectory(std::string_view path);

// Opens an enumeration of every entry of the directory `name` inside the open
// directory `parent`, links followed. `name` is one entry name as entryName
// delivers it, ".." included (the directory above `parent`, wherever `parent`
// was reached from: check it with directoryIdentity); nothing above `parent`
// is looked up again, so the cost does not grow with the depth of `parent`.
// With NO_DIRECTORY as `parent`, `name` is a whole path as for openDirectory.
// Answers NO_DIRECTORY when it cannot be opened, with lastFailure() as for
// openDirectory. `parent` keeps its own position and stays open. Where the
// system has no relative open, this is openDirectory of the path `parent` was
// opened with, one separator and `name`.
DirHandle openSubdirectory(DirHandle parent, std::string_view name);

// Opens, for a thread that took descriptors of its own (takeOwnDescriptors),
// the very directory that `directory` is open on, an enumeration that a
// thread sharing the process's table opened and keeps open meanwhile; the
// new enumeration starts at the beginning and is the calling thread's.
// Answers NO_DIRECTORY when it cannot (lastFailure() tells why), and for an
// enumeration of a thread with descriptors of its own.
DirHandle reopenDirectory(DirHandle directory);

// Steps to the next entry: nonzero when one was delivered, 0 at the end of
// the directory, after a failure and for NO_DIRECTORY.
int nextEntry(DirHandle directory);

// The name of the entry delivered last; "" for NO_DIRECTORY. The text stays
// valid until the next nextEntry or closeDirectory on the same handle.
std::string_view entryName(DirHandle directory);

// ENTRY_DIRECTORY when the entry delivered last is a directory (a link to a
// directory included), ENTRY_FILE for any other entry (a dangling link
// included), ENTRY_NONE for NO_DIRECTORY.
int entryType(DirHandle directory);

// Fills `id` with the identity of the open directory itself. Answers false
// when it cannot be told (and for NO_DIRECTORY).
bool directoryIdentity(DirHandle directory, DirectoryId& id);

// Ends the enumeration; the handle is not used again. NO_DIRECTORY is ignored.
// Enumerations are opened, stepped and closed on one thread; other threads
// may meanwhile use an open handle as the place of a located file operation
// (fileSizeAt, openForReadingAt) or of openSubdirectory, or, with
// descriptors of their own, open it again (reopenDirectory).
void closeDirectory(DirHandle directory);
