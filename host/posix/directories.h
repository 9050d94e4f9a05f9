// What the POSIX host's file operations ask of its open enumerations.
#pragma once

#include "host/directories.h"

// The descriptor of the open enumeration `directory`, -1 when it is not one.
// The descriptor stays valid until the enumeration is closed.
int descriptorOf(DirHandle directory);

// True when a directory open in the process's table can be opened again
// through /proc from a thread with a table of its own; asked of the system
// by the first call, from a thread that uses the process's table. A
// question that found no descriptor free answers false, and is asked again
// only with `askAgain`: by the process's first thread, as it starts another,
// since the question takes two descriptors for a moment, which a thread that
// asks as it starts would take from under the walk.
bool directoriesReopen(bool askAgain);
