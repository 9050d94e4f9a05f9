// Helpers shared by the POSIX host files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Writes all `count` bytes to `fd`, retrying after EINTR and partial writes,
// and waiting (poll) while a descriptor that another program left
// non-blocking answers EAGAIN. Answers 0, or the error number of the write
// that failed.
int writeFully(int fd, const void* bytes, std::size_t count);

// Reads up to `count` bytes, retrying after EINTR. A failure delivers 0 bytes
// and leaves its error number in `error` (which is left alone otherwise).
std::size_t readOnce(int fd, void* destination, std::size_t count, int& error);

// As readOnce, from byte `offset` of the file (pread: the descriptor's own
// place is not moved); the end of the file is no failure.
std::size_t readOnceAt(int fd, std::uint64_t offset, void* destination, std::size_t count, int& error);

// Paths longer than the system takes in one call are resolved one component
// at a time. openParentOf opens the directory that holds the last component
// of `path` (O_PATH) and stores that component in `leaf` ("." when the path
// ends in a separator). Answers the descriptor, or -1 with errno set.
int openParentOf(std::string_view path, std::string& leaf);

// The system refused a path as too long for one call: take the
// component-by-component route.
bool needsComponentWalk(int error);

// True on a thread that has a table of descriptors of its own
// (takeOwnDescriptors), and on the threads it started, which share that
// table.
inline thread_local bool ownDescriptors = false;

// After EMFILE: raises the soft limit of open files to the hard limit once.
// Answers true when the limit was raised, so that the open is worth trying
// again.
bool raiseOpenFileLimit();
