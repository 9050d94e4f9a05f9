// The run: start-up, command line, probe, single file or walk, report,
// shutdown.
#pragma once

#include <string>
#include <vector>

// Runs the program on `parameters` (the command line without the program's
// name) and answers the exit status: 0 when everything asked for was measured
// and the report written (and for -h, --help, --version); 1 when a target,
// directory or file could not be read, or the report or its -o file could not
// be written; 2 for a problem on the command line.
int runVarnock(const std::vector<std::string>& parameters);
