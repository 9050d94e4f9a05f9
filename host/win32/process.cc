/*
 * Answers the process's whole command line as one UTF-8 text, empty if there is none.
 */
#include "host/process.h"

#include <windows.h>

#include "host/win32/io.h"

std::string processCommandLine() {
    const wchar_t* text = GetCommandLineW();
    return text ? utf8Of(text, wcslen(text)) : std::string();
}
