// An in-memory host for logic tests: a file system built by the test, a
// console that keeps what was written, a log of every access, and injected
// failures. Link host_fake in place of host_posix.
//
// What this header declares lives in the part of its concern: state.cc (the
// reset, the log and the counts of what is open), tree.cc (the tree and its
// paths), injected_failures.cc, console.cc and processes.cc; the host
// operations themselves are in files.cc, directories.cc, console.cc,
// processes.cc and failure.cc.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// Forgets every file, directory, failure, log line and written byte. The
// console is then open (print and printLine keep their bytes without an
// openConsole; closeConsole ends that).
void reset();

// Paths are whole paths with "/" separators, as the logic passes them.
// Parent directories are created as needed. Directory entries are delivered
// in the order they were added, after "." and "..". A relative path is
// relative to the current directory (the empty path, "."), which is
// separate from the root "/". Doubled separators and "." components are
// folded; ".." is not used here (the host calls do resolve it). Adding an
// existing path again replaces it in place.
void addFile(const std::string& path, const std::string& content);
// The times a file's identity tells (addFile gives each file a time of its
// own, later than the one before).
// What readStandardInput delivers (nothing after reset).
void setStandardInput(const std::string& bytes);
void setFileTimes(const std::string& path, std::int64_t modifiedNs, std::int64_t changedNs);
void addDirectory(const std::string& path);
// A FIFO, socket or device: fileSize answers -1, openForReading fails.
void addSpecial(const std::string& path);
// A symbolic link, followed by every operation (a dangling one is a file
// that cannot be opened). `target` is a whole path as above, not relative to
// the link's directory.
void addLink(const std::string& path, const std::string& target);

// Injected failures.
void failOpen(const std::string& path);                  // open of a file or directory fails
// Reads deliver the file's first `bytes` bytes; the next read after them
// fails with `error`.
void failReadsAfter(const std::string& path, std::size_t bytes, int error = EIO);
// nextEntry on the directory answers 0 with EIO once it has delivered
// `entries` entries ("." and ".." count).
void failListingAfter(const std::string& path, std::size_t entries);
// Makes ranges [start, end) of the file holes: their bytes become 0 (in what
// the probe and the reads see) and findData skips them.
void addHoles(const std::string& path,
              const std::vector<std::pair<std::size_t, std::size_t>>& holes);
// findData cannot tell where the file's data lies: it answers false.
void failDataLookups(const std::string& path);
// The content that reads deliver once the file is open (the probe and the
// length still see the content given to addFile when `atOpen` is false;
// fileLength sees the new length when `atOpen` is true): a file that shrinks,
// grows or is emptied between the probe, the open and the reads.
void changeContentAfterProbe(const std::string& path, const std::string& content, bool atOpen);
// Each open of the file for reading is followed by a write of the next of
// `contents` (new times, a millisecond on): the reader gets the bytes it
// opened, and the file's identity tells of the write.
void writeWhileRead(const std::string& path, const std::vector<std::string>& contents);
void removeAfterProbe(const std::string& path);          // vanishes between probe and open
void failConsoleWrites(int error);                       // print/printLine answer `error`
void failFileWrites(const std::string& path, int error); // writes to a created file fail
// At most `count` files and enumerations open at once; an open beyond fails
// with FAILURE_OUT_OF_HANDLES, as when the process's limit of open files is
// reached. 0: no limit (after reset).
void limitOpenHandles(std::size_t count);
// Every open and chunk read of a file waits first, a different time each
// (below `slowestMicroseconds`, from a sequence fixed by `seed`), so that
// measurements on several threads end in an order no one planned. A seed of
// 0 turns it off (after reset).
void slowDown(std::uint32_t seed, int slowestMicroseconds);
// The file `path` (added already) is the one the standard output writes to:
// createForWriting refuses it, as the system host does.
void standardOutputIs(const std::string& path);

// What availableProcessors answers: 1 after reset, so that a logic test
// runs one measuring thread unless it asks for more.
void setAvailableProcessors(int count);
// What fileClockNow answers (host/clock.h); 0 until set, kept across reset.
void setFileClock(std::int64_t nanoseconds);

// What addressSpaceLimit answers (NO_ADDRESS_SPACE_LIMIT after reset).
void setAddressSpaceLimit(std::uint64_t bytes);

// At most `count` more threads start (startThread answers NO_THREAD with
// EAGAIN after them), as under a process limit; -1: no limit (after reset).
void allowThreadStarts(int count);
// How many threads startThread started since the reset.
int threadsStarted();
// From now on until the reset, a thread may take descriptors of its own
// (takeOwnDescriptors answers true, as on Linux): a directory it did not open
// itself (nor the thread that started it) is then no directory to it, as a
// descriptor number of another table would name something else, unless it
// reopens it (reopenDirectory).
void giveThreadsTablesOfTheirOwn();

// Console calls in the access log too (off after reset).
void logConsoleCalls(bool on);
// The console goes away: runs the clean-up that openConsole was given (on the
// calling thread; the process goes on).
void hangUp();

// What happened.
void setConsoleUnicode(bool shows);        // what consoleShowsUnicode answers (false after reset)
const std::string& consoleOutput();        // every byte of print and printLine
const std::string& errorOutput();          // printError
std::string createdFile(const std::string& path);  // bytes that reached a created file
bool exists(const std::string& path);
// One line per host call, such as "fileSize a/b", "open a/b", "read a/b 4096",
// "close a/b", "opendir a/", "create out.txt", "write out.txt 17".
// NAME and PATH are the texts exactly as the caller passed them to the call
// that opened the file or the enumeration; N is a decimal byte count. For the
// located forms (fileSizeAt, openForReadingAt, openSubdirectory) NAME is the
// PATH of the directory, a "/" unless it ends in one, and the name; an
// enumeration opened by openSubdirectory has such a NAME and a "/" as PATH.
// Every host call may come from any thread; the log keeps the order in which
// the calls were made.
//   "fileSize NAME"   every fileSize and fileSizeAt call
//   "open NAME"       every openForReading and openForReadingAt call, whether
//                     it succeeds or not
//   "length NAME"     fileLength of an open file
//   "read NAME N"     a read of N bytes from the file that a buffered reading
//                     step asks of the system (4096 into the buffer, or the
//                     rest of a large request straight into the destination);
//                     readChunk, readByte and atEnd served from the buffer
//                     leave no line
//   "readAt NAME OFFSET N"  every readAt of an open file
//   "findData NAME OFFSET"  every findData of an open file
//   "create NAME"     every createForWriting call
//   "write NAME N"    a write of N bytes to the file (a buffer flush, or a
//                     line of 4096 bytes or more); writeLine into the buffer
//                     leaves no line
//   "close NAME"      closeFile, finishFile or closeAllFiles of an open file
//   "opendir PATH"    every openDirectory and openSubdirectory call, whether
//                     it succeeds or not
//   "closedir PATH"   closeDirectory of an open enumeration
// readAt, findData and readFailure may be called from several threads at once
// (their lines then come in the order the calls were made); every other
// operation from one thread at a time.
// Console calls are logged only after logConsoleCalls(true), as
// "print TEXT" and "printLine TEXT" (TEXT without the line end), so a test can
// see the console and the files in one order. nextEntry, entryName,
// entryType, directoryIdentity, calls with a handle that is not open, and
// printError leave no line.
const std::vector<std::string>& accessLog();
std::size_t openFileCount();       // files open now
std::size_t openDirectoryCount();  // enumerations open now

}  // namespace fake
