// What the POSIX host's file operations ask of its open enumerations.
#pragma once

#include "host/directories.h"

// The descriptor of the open enumeration `directory`, -1 when it is not one.
// The descriptor stays valid until the enumeration is closed.
int descriptorOf(DirHandle directory);

// True when a directory open in the process's table can be opened again
// through /proc from a thread with a table of its own. Asked of the system
// with `mayAsk` (on a thread that uses the process's table) until it
// answers; a question that found no descriptor free is asked again later,
// and until then the answer is false.
bool directoriesReopen(bool mayAsk);
