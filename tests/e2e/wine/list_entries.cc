// Lists the entries of one directory as the Win32 host delivers them, one
// UTF-8 name per line, "." and ".." left out. The end-to-end harness takes
// the Windows program's order of entries from here.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "host/directories.h"
#include "host/win32/io.h"

int main() {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count != 2) return 2;
    DirHandle directory = openDirectory(utf8Of(words[1], wcslen(words[1])));
    if (directory == NO_DIRECTORY) return 1;
    std::string names;
    while (nextEntry(directory)) {
        const std::string_view name = entryName(directory);
        if (name != "." && name != "..") names.append(name).push_back('\n');
    }
    closeDirectory(directory);
    return writeFully(GetStdHandle(STD_OUTPUT_HANDLE), names.data(), names.size()) == 0 ? 0 : 1;
}
