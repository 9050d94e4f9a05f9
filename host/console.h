// Console output: the program's only way to the standard output.
//
// Every call writes at once (no buffering in the program), in call order,
// and the same bytes reach a terminal, a file or a pipe.
#pragma once

#include <string_view>

using CleanupRoutine = void (*)();

// Prepares the console and arranges for `cleanup` to run when the console
// goes away during a run (on POSIX the terminal hang-up, SIGHUP); after the
// clean-up the process ends as the event would have ended it, and so it does
// when the clean-up has not finished within about a second (it may wait for a
// write that is blocked for good), whatever limits the process runs under.
// The event may come at any moment, the end of the process included, so
// `cleanup` must only reach state that is never destroyed. An interrupt (on
// POSIX SIGINT and SIGTERM, on Windows Ctrl+C and Ctrl+Break) still ends the
// process at once, after `interruptCleanup` has run, which must be safe in a
// signal handler. Where the system cannot give what the hang-up clean-up
// needs (on POSIX a thread to wait for the hang-up), the run goes on and the
// hang-up ends the process after `interruptCleanup` alone. A signal that
// the process was started with ignored stays ignored. Always succeeds. On
// POSIX a write past the file-size limit fails (EFBIG) instead of ending the
// process.
// On POSIX, once the hang-up clean-up has begun, print, printLine and
// printError write nothing and never return: a caller waits there for the end
// of the process, so nothing a cut-off measurement tells reaches the console.
void openConsole(CleanupRoutine cleanup, CleanupRoutine interruptCleanup = nullptr);

// Writes the bytes of `text` without a line end; an empty text writes nothing.
// Answers 0 when every byte went out, else the system's error number.
int print(std::string_view text);

// Writes `text` followed by CR LF as one write; an empty text writes CR LF.
// Answers 0 when every byte went out, else the system's error number.
int printLine(std::string_view text);

// Whether the standard output is a terminal that shows UTF-8 text (on POSIX
// by the locale's variables, on Windows by the console's code page).
bool consoleShowsUnicode();

// Writes `text` as one line to the standard error, for a problem of the run:
// it ends in the platform's line end (LF on POSIX, CR LF on Windows).
void printError(std::string_view text);

// Ends the use of the console: later print and printLine calls write nothing.
void closeConsole();
