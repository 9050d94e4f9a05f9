// What the parts of the Windows files host share: the probes and opens
// (files.cc) and the report files with their replacement (report_files.cc).
#pragma once

#include <windows.h>

#include <string>

#include "host/open_files.h"

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// files.cc

// Sets lastFailure() to `reason` and answers NO_FILE.
FileHandle failedOpen(int reason);

// Whether `path` names a directory, links followed.
bool isDirectory(const std::wstring& path);

// Enters the open `handle` in the table, with the file it replaces once
// finished when `replacement` is given (its paths are taken over). On a full
// table the handle is closed, the replacement abandoned, and NO_FILE
// answered with the failure of ERROR_TOO_MANY_OPEN_FILES.
FileHandle enterInTable(HANDLE handle, bool forWriting, Replacement* replacement = nullptr);

// report_files.cc

// Forgets a replacement that never reached the table: nothing of it stays.
void abandonReplacement(Replacement& replacement);
