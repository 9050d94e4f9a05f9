// The contract's trees on Windows. Files and directories are made with the
// wide calls. Links and FIFOs are made as the system below Wine makes them
// (ln, mkfifo), since that is how they meet the program on a tree served
// through Wine; on Windows itself a link is a symbolic link and a FIFO
// cannot be made.
#include "host/testing/contract_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/win32/io.h"

namespace contract {

namespace {

std::wstring savedDirectory;

void check(bool done, const std::string& what) { EXPECT_TRUE(done) << "cannot " << what; }

using UnixNameOf = char*(CDECL*)(const wchar_t*);
using DosNameOf = wchar_t*(CDECL*)(const char*);

// Wine's own exports: present under Wine only.
template <typename Function>
Function wineCall(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), name)));
}

UnixNameOf unixNameOf() { return wineCall<UnixNameOf>("wine_get_unix_file_name"); }

std::string unixPath(const std::string& path) {
    // Wine's own call takes the path without the "\\?\" prefix.
    char* name = unixNameOf()(systemPath(path).substr(4).c_str());
    std::string text = name ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

std::string singleQuoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command of the system below Wine and waits until it is done.
// Wine hands back no handle to wait on for a process that is not a Windows
// one, so the command leaves a marker file behind and the wait is for that.
bool runUnix(const std::string& command) {
    static unsigned counter = 0;
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    const std::string marker = utf8Of(temporary, length) + "unix-done-" +
                               std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(++counter);
    const std::string script = command + "; touch " + singleQuoted(unixPath(marker));
    wchar_t* shell = wineCall<DosNameOf>("wine_get_dos_file_name")("/bin/sh");
    if (!shell) return false;
    std::wstring commandLine = wideOf("/bin/sh -c \"" + script + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(shell, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process);
    HeapFree(GetProcessHeap(), 0, shell);
    if (!started) return false;
    const std::wstring markerPath = systemPath(marker);
    for (int waited = 0; waited < 20000; ++waited) {
        if (GetFileAttributesW(markerPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileW(markerPath.c_str());
            return true;
        }
        Sleep(1);
    }
    return false;
}

}  // namespace

std::string makeRoot() {
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    std::string base = utf8Of(temporary, length);
    if (!base.empty() && base.back() == '\\') base.pop_back();
    static unsigned counter = 0;
    for (;;) {
        std::string root = base + "\\host-contract-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(++counter);
        if (CreateDirectoryW(systemPath(root).c_str(), nullptr)) return root;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            check(false, "make a temporary directory");
            return root;
        }
    }
}

void removeRoot(const std::string& root) {
    // Wine hides dangling links, so only the system below can remove them.
    if (unixNameOf()) {
        check(runUnix("rm -rf " + singleQuoted(unixPath(root))), "remove " + root);
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(wideOf(root)), ignored);
}

void addFile(const std::string& path, const std::string& content) {
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    check(file != INVALID_HANDLE_VALUE, "write " + path);
    if (file == INVALID_HANDLE_VALUE) return;
    check(writeFully(file, content.data(), content.size()) == 0, "write " + path);
    CloseHandle(file);
}

void addDirectory(const std::string& path) {
    check(CreateDirectoryW(systemPath(path).c_str(), nullptr), "make " + path);
}

void addLink(const std::string& path, const std::string& target) {
    if (unixNameOf()) {
        check(runUnix("ln -s " + singleQuoted(unixPath(target)) + " " + singleQuoted(unixPath(path))),
              "link " + path);
        return;
    }
    const DWORD attributes = GetFileAttributesW(systemPath(target).c_str());
    const DWORD flags = attributes != INVALID_FILE_ATTRIBUTES &&
                                (attributes & FILE_ATTRIBUTE_DIRECTORY)
                            ? SYMBOLIC_LINK_FLAG_DIRECTORY
                            : 0;
    check(CreateSymbolicLinkW(systemPath(path).c_str(), systemPath(target).c_str(), flags),
          "link " + path);
}

void addFifo(const std::string& path) {
    check(unixNameOf() && runUnix("mkfifo " + singleQuoted(unixPath(path))), "make " + path);
}

bool listsDanglingLinks() { return !unixNameOf(); }

std::string contentOf(const std::string& path) {
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string content;
    if (file == INVALID_HANDLE_VALUE) return content;
    char chunk[65536];
    int error = 0;
    while (std::size_t got = readOnce(file, content.size(), chunk, sizeof chunk, error)) {
        content.append(chunk, got);
    }
    CloseHandle(file);
    return content;
}

namespace {
HANDLE savedStandardOutput = INVALID_HANDLE_VALUE;
}  // namespace

void sendStandardOutputTo(const std::string& path) {
    savedStandardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE file = CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(file != INVALID_HANDLE_VALUE && SetStdHandle(STD_OUTPUT_HANDLE, file),
          "redirect the standard output");
}

void restoreStandardOutput() {
    HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, savedStandardOutput);
    if (file != savedStandardOutput && file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

void enterRoot(const std::string& root) {
    wchar_t current[32768];
    const DWORD length = GetCurrentDirectoryW(32768, current);
    savedDirectory.assign(current, length);
    check(SetCurrentDirectoryW(wideOf(root).c_str()), "enter " + root);
}

void leaveRoot() { SetCurrentDirectoryW(savedDirectory.c_str()); }

}  // namespace contract
