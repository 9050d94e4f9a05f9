#include "host/process.h"

#include <windows.h>

#include "host/io-win32.h"

std::string processCommandLine() {
    const wchar_t* text = GetCommandLineW();
    return text ? utf8Of(text, wcslen(text)) : std::string();
}
