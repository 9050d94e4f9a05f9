// File access: the size probe, buffered sequential reading for measuring a
// file, and buffered line writing for the report file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host/directories.h"
#include "host/file_identity.h"

// An open file. Opaque; NO_FILE (0) is never the handle of an open file.
using FileHandle = std::uint64_t;
constexpr FileHandle NO_FILE = 0;

// Answers of fileSize besides a byte count (0 or more).
constexpr std::int64_t SIZE_NOT_FOUND = -1;  // missing, special file, failure
constexpr std::int64_t SIZE_DIRECTORY = -2;  // a directory or a root

// The separator the system puts between the components of a path: "/" on
// POSIX, "\" on Windows (where "/" is accepted in a path as well). The
// program joins the paths it builds with it.
std::string_view pathSeparator();

// Every open file reads and writes through one buffer of this many bytes.
constexpr std::size_t FILE_BUFFER_SIZE = 4096;

// Probes `name`: its size in bytes for a regular file, SIZE_DIRECTORY for a
// directory (trailing separators ignored; a name of separators alone is the
// root), SIZE_NOT_FOUND for an empty name, a missing name, anything that is
// neither a regular file nor a directory, and any failure. Links are followed.
std::int64_t fileSize(std::string_view name);

// Opens a regular file for reading without ever blocking. Answers NO_FILE when
// the open fails or `name` is not a regular file (directory, FIFO, device...).
FileHandle openForReading(std::string_view name);

// The located forms: the file `name` inside the open directory `directory`,
// where `name` is one entry name as entryName delivers it (links followed).
// Nothing above `directory` is looked up again, so the cost does not grow
// with the depth of the directory. With NO_DIRECTORY as `directory`, `name`
// is a whole name and they answer what fileSize and openForReading answer.
// They set lastFailure() as those do (FAILURE_OUT_OF_HANDLES when the process
// holds as many open files and directories as it may). Safe to call on
// several threads at once. Where the system has no relative open, they are
// fileSize and openForReading of the path `directory` was opened with, one
// separator and `name`. On Linux the probe of a regular file with bytes may
// open it already, for the openForReadingAt of the same name that follows on
// the same thread: that descriptor stays open until the thread's next probe
// or open, or its end (one per thread at most).
std::int64_t fileSizeAt(DirHandle directory, std::string_view name);
FileHandle openForReadingAt(DirHandle directory, std::string_view name);

// Reads the whole of the standard input (to its end) into `bytes`. False,
// with the system's error number in `failure`, when a read fails.
bool readStandardInput(std::string& bytes, int& failure);

// Fills `identity` with what the system says of the open file now (its
// size included); before the file's first read, what the open found of it
// (the host may have looked as it opened). False, setting nothing, when it
// cannot tell and for a value that is not an open handle. Safe on several
// threads at once.
bool fileIdentity(FileHandle file, FileIdentity& identity);

// The same for the regular file `name` in the open directory `directory`
// (a whole name with NO_DIRECTORY), links followed, without reading it: for a
// file that is not opened (an empty one). False for a name that is missing
// or no regular file, and on any failure.
bool fileIdentityAt(DirHandle directory, std::string_view name, FileIdentity& identity);

// Answers the length in bytes of the open file at the moment of the call;
// -1 when it cannot be determined.
std::int64_t fileLength(FileHandle file);

// Delivers up to `count` bytes into `destination` through the file's buffer.
// Answers the number delivered; fewer than asked (down to 0) at the end of the
// file or after a failed read.
std::size_t readChunk(FileHandle file, unsigned char* destination, std::size_t count);

// Answers the next byte, or 0 when none could be read.
unsigned char readByte(FileHandle file);

// Answers true when no byte can be read any more (end of file or a failed
// read). Never consumes a byte: a byte it looked at is delivered next.
bool atEnd(FileHandle file);

// Remembers the files that `names` name now (links followed), so that
// watchedFileWasRead can tell whether the run has measured one of those same
// files, by whatever name (on POSIX the same device and inode). A name that
// names nothing, or the empty name, watches nothing. Each call replaces the
// watch and forgets what the earlier one saw. Call it before files are probed.
void watchForReading(std::initializer_list<std::string_view> names);

// Whether, since watchForReading, openForReading has opened the file that
// `name` (one of the watched names, as given) named then, or a size probe
// (fileSize, fileSizeAt) has found it as a regular file: an empty file is
// measured from its size alone. False for a name not watched. Safe while
// other threads open files.
bool watchedFileWasRead(std::string_view name);

// Reads up to `count` bytes of the open file, from byte `offset` on, into
// `destination`, straight from the system, not through the file's buffer.
// Answers the number delivered: fewer than `count` only when the file ends
// first (0 at or past its end) or a read failed (see readFailure); 0 for a
// value that is not an open handle. Several threads may read the same open
// file at once, each into its own destination, while none closes it. A file
// is read either by position (readAt, findData) or in sequence (readChunk,
// readByte, atEnd), never both: the place the latter read from is undefined
// after the former.
std::size_t readAt(FileHandle file, std::uint64_t offset, unsigned char* destination,
                   std::size_t count);

// Where the open file may hold data, so that its holes (ranges of a sparse
// file that have no storage and read as zero bytes) need not be read. Looks at
// the file as it is now, from byte `offset` on, and answers true with
// `dataStart` the first byte at or after `offset` that may hold data and
// `dataEnd` (greater than `dataStart`) the first byte after it that begins a
// hole or is the end of the file; every byte from `offset` up to `dataStart`
// reads as 0. When no data follows `offset` (a hole reaches the end of the
// file, or `offset` is at or past its end), dataStart = dataEnd = the larger
// of `offset` and the file's length now. A file system without holes answers
// the whole rest of the file as data. Answers false, setting nothing, when
// the system cannot tell (then every byte is to be read) and for a value that
// is not an open handle. Safe on several threads at once, as readAt, and like
// it only for a file read by position.
bool findData(FileHandle file, std::uint64_t offset, std::uint64_t& dataStart,
              std::uint64_t& dataEnd);

// Answers the system's error number of the first read of the open file that
// failed (in readChunk, readByte, atEnd or readAt), 0 while none has failed
// and for a value that is not an open handle. Reaching the end of the file is
// no failure. Once a read has failed, no further read of the file is made and
// nothing more is delivered (readChunk and readAt answer 0, readByte 0, atEnd
// true), so a read loop ends and its caller asks here whether it met the end
// or a failure. Safe on several threads at once, as readAt.
int readFailure(FileHandle file);

// Creates `name`, or replaces it when it exists, for writing. NO_FILE on
// failure. A regular file (or a name that names nothing yet) is not touched
// until finishFile: the lines go to a new file in the same directory, which
// finishFile puts in the place of `name` in one step, so the name holds
// either what it held before or every line; where that step is refused once
// every line is written (a mount point), finishFile writes the lines into
// the file the name holds instead. Where no new file can be made (a FIFO, a
// device, a directory where no new file can be made) the file is emptied and
// written in place. On POSIX the name is resolved once, each link on the way
// followed by the host itself: the new file takes the owner, group and
// permission bits (never the set-ID bits) of the very file it replaces, and
// a link that could lead elsewhere than its owner may write (see the host)
// is refused with EACCES. A name that is the very file the standard output
// writes to (the same file, such as /dev/stdout with the standard output
// redirected to a file) is neither emptied nor written: NO_FILE, with
// lastFailure() FAILURE_STANDARD_OUTPUT, and the file keeps every byte.
FileHandle createForWriting(std::string_view name);

// Queues `text` and CR LF for the file. Answers the number of bytes accepted.
std::size_t writeLine(FileHandle file, std::string_view text);

// Queues the bytes of `text` alone for the file. Answers the number accepted.
std::size_t writeText(FileHandle file, std::string_view text);

// Writes out what is still queued for the file and closes it. A value that is
// not an open handle (NO_FILE included) is ignored.
void closeFile(FileHandle file);

// As closeFile, and answers the system's error number of the first write to
// this file that failed, 0 when every write succeeded (and for a value that is
// not an open handle). A file made by createForWriting takes the place of its
// name only when every write succeeded; after a failed write (or a failed
// replacement, whose error it answers) the name keeps what it held before.
int finishFile(FileHandle file);

// closeFile for every file still open, for the end of a run cut short (the
// console clean-up): a file of createForWriting that was not finished does
// not take the place of its name; its lines so far go to the name with
// ".partial" appended (replacing a file of that name). Safe to run from the
// console clean-up while the main thread is inside another file operation: it
// waits for that operation to end, so no line is torn. Safe at any moment of
// the process, its end included (the console clean-up bounds how long it may
// take). On POSIX a file open for reading stays open until its closeFile, but
// every read of it from here on fails (readFailure answers ECANCELED), so a
// measurement that it cuts off never looks like a file that ended.
void closeAllFiles();

// Removes every file that createForWriting made and finishFile has not put in
// place yet, so a run ended by an interrupt leaves no file behind and every
// name as it was. Safe in a signal handler and on any thread; the files stay
// open (the process is about to end).
void discardUnfinishedFiles();
