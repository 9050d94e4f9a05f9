#include "host/console.h"

#include <windows.h>

#include <string>

#include "host/win32/console.h"
#include "host/win32/io.h"

namespace {

HANDLE output = nullptr;
bool consoleOpen = false;
CleanupRoutine closeCleanup = nullptr;
CleanupRoutine interruptCleanup = nullptr;
std::string lineBlock;  // reused, so a line costs no allocation

BOOL WINAPI onControl(DWORD event) { return consoleControl(event); }

// A reader that went away ends the output as SIGPIPE does on POSIX: at
// once, without a word, with a status that is not 0.
[[noreturn]] void endOnBrokenPipe() { ExitProcess(1); }

// The console first; a handle that is no console (a file, a pipe) refuses
// WriteConsoleA, and the same bytes go out through WriteFile.
int writeStep(const char* bytes, std::size_t count) {
    DWORD written = 0;
    if (count <= 0xFFFFFFFFu &&
        WriteConsoleA(output, bytes, static_cast<DWORD>(count), &written, nullptr) &&
        written == count) {
        return 0;
    }
    const int error = writeFully(output, bytes, count);
    // Windows answers ERROR_NO_DATA for a pipe whose reader closed it, Wine
    // ERROR_PIPE_NOT_CONNECTED.
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        endOnBrokenPipe();
    }
    return error;
}

}  // namespace

int consoleControl(unsigned long event) {
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (closeCleanup) closeCleanup();
    } else if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (interruptCleanup) interruptCleanup();
    }
    return FALSE;
}

void openConsole(CleanupRoutine cleanup, CleanupRoutine interrupt) {
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    closeCleanup = cleanup;
    interruptCleanup = interrupt;
    consoleOpen = true;
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool consoleShowsUnicode() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && GetConsoleOutputCP() == CP_UTF8;
}

int print(std::string_view text) {
    if (!consoleOpen || text.empty()) return 0;
    return writeStep(text.data(), text.size());
}

int printLine(std::string_view text) {
    if (!consoleOpen) return 0;
    lineBlock.assign(text);
    lineBlock.append("\r\n");
    return writeStep(lineBlock.data(), lineBlock.size());
}

void printError(std::string_view text) {
    std::string line(text);
    line.append("\r\n");
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (!WriteConsoleA(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        writeFully(error, line.data(), line.size());
    }
}

void closeConsole() { consoleOpen = false; }
