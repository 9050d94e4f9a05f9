// Helpers shared by the POSIX host files.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// Records why the current host operation failed (see host/failure.h):
// failWith(errno) maps the system's number, EMFILE and ENFILE becoming
// FAILURE_OUT_OF_HANDLES; succeed() clears it.
void failWith(int error);
void succeed();

// Writes all `count` bytes to `fd`, retrying after EINTR and partial writes,
// and waiting (poll) while a descriptor that another program left
// non-blocking answers EAGAIN. Answers 0, or the error number of the write
// that failed.
int writeFully(int fd, const void* bytes, std::size_t count);

// As writeFully, but never past `deadline`: `fd` is made non-blocking (it
// stays so), so a write into a pipe whose reader stopped cannot hold the
// caller. Answers ETIMEDOUT when the bytes were not all out by then.
int writeFullyBy(int fd, const void* bytes, std::size_t count, std::chrono::steady_clock::time_point deadline);

// Reads up to `count` bytes, retrying after EINTR. A failure delivers 0 bytes
// and leaves its error number in `error` (which is left alone otherwise).
std::size_t readOnce(int fd, void* destination, std::size_t count, int& error);

// Paths longer than the system takes in one call are resolved one component
// at a time. openParentOf opens the directory that holds the last component
// of `path` (O_PATH) and stores that component in `leaf` ("." when the path
// ends in a separator). Answers the descriptor, or -1 with errno set.
int openParentOf(std::string_view path, std::string& leaf);

// The system refused a path as too long for one call: take the
// component-by-component route.
bool needsComponentWalk(int error);
