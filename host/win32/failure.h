// How the Windows host records why an operation failed (host/failure.h).
#pragma once

// failWith(GetLastError()) keeps the system's number, ERROR_TOO_MANY_OPEN_FILES
// becoming FAILURE_OUT_OF_HANDLES; failWithLastError() asks the system itself;
// succeed() clears it.
void failWith(int error);
void failWithLastError();
void succeed();
