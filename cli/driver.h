// The run: start-up, command line, probe, single file or walk, report,
// shutdown.
#pragma once

#include <string>
#include <vector>

// Runs the program on `parameters` (the command line without the program's
// name) and answers the exit status: 0, or 1 when report lines could not be
// written.
int runVarnock(const std::vector<std::string>& parameters);
