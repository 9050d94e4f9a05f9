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
// write that is blocked for good). The event may come at any moment, the end
// of the process included, so `cleanup` must only reach state that is never
// destroyed. Always succeeds: where the system
// cannot give what the clean-up needs (on POSIX a thread to wait for the
// hang-up), the run goes on and the event ends the process without it.
// On POSIX, once the clean-up has begun, print, printLine and printError
// write nothing and never return: a caller waits there for the end of the
// process, so nothing a cut-off measurement tells reaches the console.
void openConsole(CleanupRoutine cleanup);

// Writes the bytes of `text` without a line end; an empty text writes nothing.
// Answers 0 when every byte went out, else the system's error number.
int print(std::string_view text);

// Writes `text` followed by CR LF as one write; an empty text writes CR LF.
// Answers 0 when every byte went out, else the system's error number.
int printLine(std::string_view text);

// Writes `text` as one line to the standard error, for a problem of the run:
// it ends in the platform's line end (LF on POSIX, CR LF on Windows).
void printError(std::string_view text);

// Ends the use of the console: later print and printLine calls write nothing.
void closeConsole();
