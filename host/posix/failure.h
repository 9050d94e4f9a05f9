// How the POSIX host records why an operation failed (host/failure.h).
#pragma once

// failWith(errno) maps the system's number, EMFILE and ENFILE becoming
// FAILURE_OUT_OF_HANDLES; succeed() clears it.
void failWith(int error);
void succeed();
