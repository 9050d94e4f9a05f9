// An in-memory host for logic tests: a file system built by the test, a
// console that keeps what was written, a log of every access, and injected
// failures. Link host_fake in place of host_posix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake {

// Forgets every file, directory, failure, log line and written byte.
void reset();

// Paths are whole paths with "/" separators, as the logic passes them.
// Parent directories are created as needed. Directory entries are delivered
// in the order they were added.
void addFile(const std::string& path, const std::string& content);
void addDirectory(const std::string& path);
// A FIFO, socket or device: fileSize answers -1, openForReading fails.
void addSpecial(const std::string& path);
// A symbolic link, followed by every operation (a dangling one is a file
// that cannot be opened).
void addLink(const std::string& path, const std::string& target);

// Injected failures.
void failOpen(const std::string& path);                  // open of a file or directory fails
void failReadsAfter(const std::string& path, std::size_t bytes);  // reads fail beyond `bytes`
// The content that reads deliver once the file is open (the probe and the
// length still see the content given to addFile when `atOpen` is false;
// fileLength sees the new length when `atOpen` is true): a file that shrinks,
// grows or is emptied between the probe, the open and the reads.
void changeContentAfterProbe(const std::string& path, const std::string& content, bool atOpen);
void removeAfterProbe(const std::string& path);          // vanishes between probe and open
void failConsoleWrites(int error);                       // print/printLine answer `error`
void failFileWrites(const std::string& path, int error); // writes to a created file fail

// What happened.
const std::string& consoleOutput();        // every byte of print and printLine
const std::string& errorOutput();          // printError
std::string createdFile(const std::string& path);  // bytes that reached a created file
bool exists(const std::string& path);
// One line per host call, such as "fileSize a/b", "open a/b", "read a/b 4096",
// "close a/b", "opendir a/", "create out.txt", "write out.txt 17".
const std::vector<std::string>& accessLog();
std::size_t openFileCount();       // files open now
std::size_t openDirectoryCount();  // enumerations open now

}  // namespace fake
