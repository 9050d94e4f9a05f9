#include "host/win32/directories.h"

#include <windows.h>

#include <string>
#include <vector>

#include "host/failure.h"
#include "host/handle_table.h"
#include "host/win32/failure.h"
#include "host/win32/io.h"

namespace {

struct Enumeration {
    HANDLE search = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE: nothing matched
    bool started = false;
    bool delivered = false;  // an entry is in `found`
    WIN32_FIND_DATAW found;
    std::string name;        // found.cFileName in UTF-8
    std::wstring directory;  // the system path, ending in "\"
};

// The open enumerations. Only the walking thread opens, steps and closes
// them; other threads ask for the path of one that is open (systemPathOf).
HandleTable<Enumeration> enumerations;

using HeldEnumeration = HandleTable<Enumeration>::Held;

bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// FNV-1a over the final path, for a volume that answers no usable serial.
std::uint64_t hashOf(const std::wstring& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : text) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Marks identities made from the final path, so that they never meet one
// made from a volume serial.
constexpr std::uint64_t FINAL_PATH_DEVICE = 1ull << 63;

bool finalPathIdentity(HANDLE handle, DirectoryId& id) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), 0);
        if (length == 0) return false;
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
            id.device = FINAL_PATH_DEVICE;
            id.inode = hashOf(path);
            return true;
        }
        buffer.resize(length + 1);
    }
}

}  // namespace

DirHandle openDirectory(std::string_view path) {
    std::wstring directory = systemPath(path);
    if (directory.back() != L'\\') directory.push_back(L'\\');
    const std::wstring pattern = directory + L"*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Nothing matched in a directory that is there (a drive's empty
        // root): a valid, empty enumeration. Any other failure opens none.
        if (error != ERROR_FILE_NOT_FOUND || !isDirectory(directory)) {
            failWith(static_cast<int>(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error));
            return NO_DIRECTORY;
        }
    }
    HeldEnumeration open = enumerations.open();
    if (!open) {
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        failWith(ERROR_TOO_MANY_OPEN_FILES);
        return NO_DIRECTORY;
    }
    succeed();
    open->search = search;
    open->found = found;
    open->started = search == INVALID_HANDLE_VALUE;
    open->delivered = false;
    open->directory = std::move(directory);
    return open.handle();
}

// The path is written by the open and kept until the close, so it is read
// without the record's lock: the threads that measure the files of a
// directory do not wait for its walking thread's next entry.
bool systemPathOf(DirHandle directory, std::wstring& path) {
    const Enumeration* record = enumerations.peek(directory);
    if (!record) return false;
    path = record->directory;
    return true;
}

// No thread has a table of its own here (takeOwnDescriptors), so none asks.
DirHandle reopenDirectory(DirHandle) {
    failWith(ERROR_INVALID_HANDLE);
    return NO_DIRECTORY;
}

// The system has no open relative to a directory that is open: the
// subdirectory is opened by the parent's system path and the name.
DirHandle openSubdirectory(DirHandle parent, std::string_view name) {
    if (parent == NO_DIRECTORY) return openDirectory(name);
    std::wstring path;
    if (!systemPathOf(parent, path)) {
        failWith(ERROR_INVALID_HANDLE);
        return NO_DIRECTORY;
    }
    if (name == "..") {
        // A "\\?\" path is taken as it is, ".." included: name the directory
        // above as text. A root is its own "..".
        const std::size_t cut = path.rfind(L'\\', path.size() - 2);
        const std::size_t prefixEnd = 3;  // where the prefix's last separator is
        if (cut != std::wstring::npos && cut > prefixEnd) path.resize(cut + 1);
    } else {
        path += wideOf(name);
    }
    return openDirectory(utf8Of(path));
}

int nextEntry(DirHandle directory) {
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    succeed();
    if (!record || record->search == INVALID_HANDLE_VALUE) return 0;
    if (!record->started) {
        record->started = true;
    } else if (!FindNextFileW(record->search, &record->found)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) failWith(static_cast<int>(error));
        record->delivered = false;
        return 0;
    }
    record->delivered = true;
    record->name = utf8Of(record->found.cFileName, wcslen(record->found.cFileName));
    return 1;
}

std::string_view entryName(DirHandle directory) {
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record || !record->delivered) return {};
    return record->name;
}

int entryType(DirHandle directory) {
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record || !record->delivered) return ENTRY_NONE;
    return (record->found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ENTRY_DIRECTORY
                                                                        : ENTRY_FILE;
}

bool directoryIdentity(DirHandle directory, DirectoryId& id) {
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record) return false;
    HANDLE handle = CreateFileW(record->directory.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    bool known = GetFileInformationByHandle(handle, &information);
    if (known && information.dwVolumeSerialNumber != 0) {
        id.device = information.dwVolumeSerialNumber;
        id.inode = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                   information.nFileIndexLow;
    } else {
        // Wine answers the serial 0 for /proc, /dev and /sys, where the
        // index alone tells nothing.
        known = finalPathIdentity(handle, id);
    }
    CloseHandle(handle);
    return known;
}

void closeDirectory(DirHandle directory) {
    HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record) return;
    if (record->search != INVALID_HANDLE_VALUE) FindClose(record->search);
    record->search = INVALID_HANDLE_VALUE;
    record->delivered = false;
    enumerations.close(open);
}
