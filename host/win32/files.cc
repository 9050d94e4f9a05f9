#include "host/files.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>

#include "host/failure.h"
#include "host/win32/failure.h"
#include "host/win32/directories.h"
#include "host/win32/file_parts.h"
#include "host/win32/io.h"


// The probes and the opens of files to read, the watch of the written files,
// and the system's part of the reads by position.

FileHandle enterInTable(HANDLE handle, bool forWriting, Replacement* replacement) {
    HeldRecord open = openFiles.open();
    if (!open) {
        CloseHandle(handle);
        if (replacement) abandonReplacement(*replacement);
        failWith(ERROR_TOO_MANY_OPEN_FILES);
        return NO_FILE;
    }
    open->system = SystemFile{handle, 0};
    open->forWriting = forWriting;
    open->openedLength = -1;
    open->identityFromOpen = false;
    if (replacement) std::swap(open->replacement, *replacement);
    resetBuffer(open->buffer);
    return open.handle();
}

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" and "C:\" (or "C:/"): a drive, asked of GetDriveTypeW.
bool isDriveForm(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[1] != ':') return false;
    const char letter = name[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    return name.size() == 2 || isSeparator(name[2]);
}

// Attributes and size of what `path` names, links followed: a reparse
// point answers for itself, so its target is asked through a handle that
// reads nothing.
bool attributesOf(const std::wstring& path, DWORD& attributes, std::uint64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    attributes = data.dwFileAttributes;
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    HANDLE target = CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    const BOOL known = GetFileInformationByHandle(target, &information);
    const DWORD error = GetLastError();
    CloseHandle(target);
    SetLastError(error);
    if (!known) return false;
    attributes = information.dwFileAttributes;
    size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return true;
}

// A pipe or device that the attribute query refuses (under Wine a FIFO
// answers ERROR_INVALID_PARAMETER): a handle that reads nothing tells.
bool isSomethingElseThanAFile(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN;
}


}  // namespace

bool isDirectory(const std::wstring& path) {
    DWORD attributes = 0;
    std::uint64_t size = 0;
    return attributesOf(path, attributes, size) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

struct WatchedIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const WatchedIdentity&) const = default;
};

bool identityOf(HANDLE handle, WatchedIdentity& id) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information)) {
        return false;
    }
    id = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return true;
}

// The watched files are written while `watching` is false and only read
// after it has been seen true, so the opens of any thread may compare.
struct WatchedFile {
    std::string name;  // as watchForReading was given it
    WatchedIdentity identity;
    std::atomic<bool> opened{false};
};
std::deque<WatchedFile> watchedFiles;  // a deque: its elements never move
std::atomic<bool> watching{false};

void noteIfWatched(const BY_HANDLE_FILE_INFORMATION& information) {
    if (!watching.load(std::memory_order_acquire)) return;
    const WatchedIdentity opened{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                              information.nFileIndexLow};
    for (WatchedFile& watched : watchedFiles) {
        if (opened == watched.identity) watched.opened.store(true, std::memory_order_relaxed);
    }
}

void noteIfWatched(const std::wstring& path) {
    if (!watching.load(std::memory_order_acquire)) return;
    HANDLE handle = CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(handle, &information)) noteIfWatched(information);
    CloseHandle(handle);
}

}  // namespace

FileHandle failedOpen(int reason) {
    failWith(reason);
    return NO_FILE;
}

std::string_view pathSeparator() { return "\\"; }

std::int64_t fileSize(std::string_view name) {
    succeed();
    if (name.empty()) {
        failWith(ERROR_FILE_NOT_FOUND);
        return SIZE_NOT_FOUND;
    }
    if (isDriveForm(name)) {
        const wchar_t root[] = {static_cast<wchar_t>(name[0]), L':', L'\\', 0};
        if (GetDriveTypeW(root) > DRIVE_NO_ROOT_DIR) return SIZE_DIRECTORY;
        failWith(ERROR_PATH_NOT_FOUND);
        return SIZE_NOT_FOUND;
    }
    while (name.size() > 1 && isSeparator(name.back())) name.remove_suffix(1);
    DWORD attributes = 0;
    std::uint64_t size = 0;
    const std::wstring path = systemPath(name);
    if (!attributesOf(path, attributes, size)) {
        const DWORD error = GetLastError();
        failWith(isSomethingElseThanAFile(path) ? FAILURE_NOT_REGULAR : static_cast<int>(error));
        return SIZE_NOT_FOUND;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return SIZE_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
        failWith(FAILURE_NOT_REGULAR);
        return SIZE_NOT_FOUND;
    }
    // An empty file is measured from its size alone, never opened: the watch
    // asks its identity here (a file with bytes is opened and seen there).
    if (size == 0) noteIfWatched(path);
    return static_cast<std::int64_t>(size);
}

FileHandle openForReading(std::string_view name) {
    const std::wstring path = systemPath(name);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED && isDirectory(path)) {
            return failedOpen(FAILURE_IS_DIRECTORY);
        }
        return failedOpen(static_cast<int>(error));
    }
    // Pipes, consoles and devices open too; only a file on a disk is read.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return failedOpen(FAILURE_NOT_REGULAR);
    }
    // A directory never opens here (that takes FILE_FLAG_BACKUP_SEMANTICS).
    // The identity is asked only while a file is watched: under Wine it
    // costs more than the open itself.
    if (watching.load(std::memory_order_acquire)) {
        BY_HANDLE_FILE_INFORMATION information;
        if (GetFileInformationByHandle(handle, &information)) noteIfWatched(information);
    }
    succeed();
    return enterInTable(handle, false);
}

// The system has no open relative to a directory that is open: the file is
// named by the directory's system path and the name.
std::int64_t fileSizeAt(DirHandle directory, std::string_view name) {
    if (directory == NO_DIRECTORY) return fileSize(name);
    std::wstring path;
    if (!systemPathOf(directory, path)) {
        failWith(ERROR_INVALID_HANDLE);
        return SIZE_NOT_FOUND;
    }
    return fileSize(utf8Of(path) + std::string(name));
}

FileHandle openForReadingAt(DirHandle directory, std::string_view name) {
    if (directory == NO_DIRECTORY) return openForReading(name);
    std::wstring path;
    if (!systemPathOf(directory, path)) return failedOpen(ERROR_INVALID_HANDLE);
    return openForReading(utf8Of(path) + std::string(name));
}

void watchForReading(std::initializer_list<std::string_view> names) {
    watching.store(false, std::memory_order_relaxed);
    watchedFiles.clear();
    for (const std::string_view name : names) {
        if (name.empty()) continue;
        HANDLE named = CreateFileW(systemPath(name).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (named == INVALID_HANDLE_VALUE) continue;
        WatchedIdentity id;
        const bool known = identityOf(named, id);
        CloseHandle(named);
        if (!known) continue;
        WatchedFile& watched = watchedFiles.emplace_back();
        watched.name = name;
        watched.identity = id;
    }
    watching.store(!watchedFiles.empty(), std::memory_order_release);
}

bool watchedFileWasRead(std::string_view name) {
    for (const WatchedFile& watched : watchedFiles) {
        if (watched.name == name) return watched.opened.load(std::memory_order_relaxed);
    }
    return false;
}

bool findData(FileHandle file, std::uint64_t offset, std::uint64_t& dataStart,
              std::uint64_t& dataEnd) {
    SystemFile system;
    if (!fileForReading(file, system)) return false;
    const HANDLE handle = system.handle;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    const std::uint64_t length =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (offset >= length) {
        dataStart = dataEnd = offset;
        return true;
    }
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) {
        dataStart = offset;
        dataEnd = length;
        return true;
    }
    // The first allocated range at or after `offset`; more ranges than the
    // one asked for answer ERROR_MORE_DATA, which is no failure here.
    FILE_ALLOCATED_RANGE_BUFFER query;
    query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    query.Length.QuadPart = static_cast<LONGLONG>(length - offset);
    FILE_ALLOCATED_RANGE_BUFFER range;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                         sizeof range, &returned, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    if (returned < sizeof range) {
        dataStart = dataEnd = length;
        return true;
    }
    const std::uint64_t start = static_cast<std::uint64_t>(range.FileOffset.QuadPart);
    const std::uint64_t end = start + static_cast<std::uint64_t>(range.Length.QuadPart);
    dataStart = std::max(start, offset);
    dataEnd = std::min(end, length);
    if (dataEnd <= dataStart) dataStart = dataEnd = length;
    return true;
}


namespace {

// 100-nanosecond ticks since 1601-01-01 as nanoseconds since 1970-01-01.
constexpr std::int64_t TICKS_FROM_1601_TO_1970 = 116444736000000000;

std::int64_t nanosecondsOf(std::int64_t ticks) { return (ticks - TICKS_FROM_1601_TO_1970) * 100; }

// The identity of what `handle` is open on: the change time comes from the
// basic information, which the older query does not give.
bool identityOfHandle(HANDLE handle, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO basic;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    identity = FileIdentity{
        .device = information.dwVolumeSerialNumber,
        .inode = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                 information.nFileIndexLow,
        .size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                information.nFileSizeLow,
        .modifiedNs = nanosecondsOf(basic.LastWriteTime.QuadPart),
        .changedNs = nanosecondsOf(basic.ChangeTime.QuadPart)};
    return true;
}

}  // namespace

bool fileIdentity(FileHandle file, FileIdentity& identity) {
    SystemFile system;
    return fileForReading(file, system) && identityOfHandle(system.handle, identity);
}

bool fileIdentityAt(DirHandle directory, std::string_view name, FileIdentity& identity) {
    std::wstring path;
    if (directory == NO_DIRECTORY) {
        if (name.empty()) return false;
        path = systemPath(name);
    } else {
        if (!systemPathOf(directory, path)) return false;
        path = systemPath(utf8Of(path) + std::string(name));
    }
    // A handle that reads nothing: the file's times stay as they are.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = identityOfHandle(handle, identity);
    CloseHandle(handle);
    return known;
}

bool readStandardInput(std::string& bytes, int& failure) {
    bytes.clear();
    failure = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || input == nullptr) return true;  // none: an empty list
    char chunk[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr)) {
            const DWORD error = GetLastError();
            // The writer's end closed: the end of the input.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return true;
            failure = static_cast<int>(error);
            return false;
        }
        if (got == 0) return true;
        bytes.append(chunk, got);
    }
}
