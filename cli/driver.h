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
// Memory that runs out ends the run with "varnock: out of memory" and status
// 1, after the report of what was measured, as far as memory allows.
int runVarnock(const std::vector<std::string>& parameters);

// Where memory ran out before the run began (the parameters could not be
// gathered): tells it and answers the exit status, 1.
int endForWantOfMemory();
