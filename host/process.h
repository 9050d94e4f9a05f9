// What the process was started with.
#pragma once

#include <string>

// The process's whole command line as the one text the system keeps for it
// (Windows: GetCommandLineW, in UTF-8), the program's own name first, to be
// cut by splitCommandLine. Empty on POSIX, where the system hands a program
// its parameters already split (main's argv).
std::string processCommandLine();
