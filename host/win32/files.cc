#include "host/files.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "host/failure.h"
#include "host/open_files.h"
#include "host/win32/failure.h"
#include "host/win32/directories.h"
#include "host/win32/io.h"

namespace {

// The paths of the files of createForWriting not finished yet, where the
// console's interrupt handler can find them without a lock: fixed storage,
// lock-free flags. A slot is claimed by its writer; `live` is set once the
// path is complete.
constexpr std::size_t MOST_UNFINISHED_FILES = 16;
constexpr std::size_t UNFINISHED_PATH_CHARACTERS = 4096;
struct UnfinishedFile {
    std::atomic<bool> claimed{false};
    std::atomic<bool> live{false};
    wchar_t path[UNFINISHED_PATH_CHARACTERS];
    wchar_t partial[UNFINISHED_PATH_CHARACTERS];  // where a console close leaves it
};
UnfinishedFile unfinishedFiles[MOST_UNFINISHED_FILES];  // trivially destroyed

bool publishUnfinished(const std::wstring& path, const std::wstring& partial, std::size_t& slot) {
    if (path.size() >= UNFINISHED_PATH_CHARACTERS || partial.size() >= UNFINISHED_PATH_CHARACTERS) {
        return false;
    }
    for (slot = 0; slot < MOST_UNFINISHED_FILES; ++slot) {
        UnfinishedFile& entry = unfinishedFiles[slot];
        bool expected = false;
        if (!entry.claimed.compare_exchange_strong(expected, true)) continue;
        std::memcpy(entry.path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
        std::memcpy(entry.partial, partial.c_str(), (partial.size() + 1) * sizeof(wchar_t));
        entry.live.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

void withdrawUnfinished(std::size_t slot) {
    unfinishedFiles[slot].live.store(false, std::memory_order_release);
    unfinishedFiles[slot].claimed.store(false, std::memory_order_release);
}

// How long closeAllFiles waits, in all, for a file operation of another
// thread before it gives up.
constexpr std::chrono::milliseconds CLOSE_ALL_PATIENCE{500};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileHandle enterInTable(HANDLE handle, bool forWriting, Replacement* replacement = nullptr) {
    HeldRecord open = openFiles.open();
    if (!open) {
        CloseHandle(handle);
        if (replacement) {
            DeleteFileW(replacement->temporaryPath.c_str());
            withdrawUnfinished(replacement->unfinishedSlot);
        }
        failWith(ERROR_TOO_MANY_OPEN_FILES);
        return NO_FILE;
    }
    open->system = SystemFile{handle, 0};
    open->forWriting = forWriting;
    open->openedLength = -1;
    if (replacement) std::swap(open->replacement, *replacement);
    resetBuffer(open->buffer);
    return open.handle();
}

// Where the finished new file cannot take the place of its name (the old
// file is open in another program that lets it be written but not deleted,
// a name on a file system without a rename over a file): its bytes are
// written into the file the name holds, emptied first, so the report is
// never lost. 0, or the system's error.
int copyOverName(const wchar_t* temporary, const wchar_t* final) {
    HANDLE source = CreateFileW(temporary, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    HANDLE destination = CreateFileW(final, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    int error = destination == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
    if (error == 0 && !SetEndOfFile(destination)) error = static_cast<int>(GetLastError());
    char chunk[16 * 1024];
    while (error == 0) {
        DWORD got = 0;
        if (!ReadFile(source, chunk, sizeof chunk, &got, nullptr)) {
            error = static_cast<int>(GetLastError());
        } else if (got == 0) {
            break;
        } else {
            error = writeFully(destination, chunk, got);
        }
    }
    if (destination != INVALID_HANDLE_VALUE) CloseHandle(destination);
    CloseHandle(source);
    return error;
}

// A finished file takes the place of its name when every write succeeded and
// is removed otherwise; one cut short keeps its lines under the name with
// ".partial" appended (where even that fails, under its own name).
void settleReplacement(FileRecord& record, Closing closing) {
    const wchar_t* temporary = record.replacement.temporaryPath.c_str();
    if (closing == Closing::FINISHED) {
        bool moved = false;
        if (record.buffer.writeError == 0) {
            moved = MoveFileExW(temporary, record.replacement.finalPath.c_str(), MOVEFILE_REPLACE_EXISTING);
            const int refused = moved ? 0 : static_cast<int>(GetLastError());
            if (!moved && copyOverName(temporary, record.replacement.finalPath.c_str()) != 0) {
                noteWriteError(record.buffer, refused);
            }
        }
        if (!moved) DeleteFileW(temporary);
    } else {
        const std::wstring partial = record.replacement.finalPath + L".partial";
        MoveFileExW(temporary, partial.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    withdrawUnfinished(record.replacement.unfinishedSlot);
    record.replacement.finalPath.clear();
    record.replacement.temporaryPath.clear();
}

}  // namespace

int closeRecord(HeldRecord& open, Closing closing) {
    FileRecord& record = *open;
    flushBytes(record.buffer, systemWrite(record));
    CloseHandle(record.system.handle);
    if (!record.replacement.temporaryPath.empty()) settleReplacement(record, closing);
    const int writeError = record.buffer.writeError;
    openFiles.close(open);
    return writeError;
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

bool isDirectory(const std::wstring& path) {
    DWORD attributes = 0;
    std::uint64_t size = 0;
    return attributesOf(path, attributes, size) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity&) const = default;
};

bool identityOf(HANDLE handle, FileIdentity& id) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information)) {
        return false;
    }
    id = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return true;
}

// The volume and the 128-bit file id. Wine cannot name the volume of a
// standard handle it inherited from the system below (0), so there the id
// decides alone.
bool sameFile(HANDLE one, HANDLE other) {
    FILE_ID_INFO first, second;
    if (GetFileType(one) != FILE_TYPE_DISK || GetFileType(other) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(one, FileIdInfo, &first, sizeof first) ||
        !GetFileInformationByHandleEx(other, FileIdInfo, &second, sizeof second)) {
        return false;
    }
    const bool volumesAgree = first.VolumeSerialNumber == second.VolumeSerialNumber ||
                              first.VolumeSerialNumber == 0 || second.VolumeSerialNumber == 0;
    return volumesAgree && std::memcmp(&first.FileId, &second.FileId, sizeof first.FileId) == 0;
}

// The report file must not be the file the standard output already writes
// to: creating it would empty what is being written.
bool isStandardOutputsFile(const std::wstring& path) {
    HANDLE existing = CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing == INVALID_HANDLE_VALUE) return false;
    const bool same = sameFile(GetStdHandle(STD_OUTPUT_HANDLE), existing);
    CloseHandle(existing);
    return same;
}

// The watched files are written while `watching` is false and only read
// after it has been seen true, so the opens of any thread may compare.
struct WatchedFile {
    std::string name;  // as watchForReading was given it
    FileIdentity identity;
    std::atomic<bool> opened{false};
};
std::deque<WatchedFile> watchedFiles;  // a deque: its elements never move
std::atomic<bool> watching{false};

void noteIfWatched(const BY_HANDLE_FILE_INFORMATION& information) {
    if (!watching.load(std::memory_order_acquire)) return;
    const FileIdentity opened{information.dwVolumeSerialNumber, information.nFileIndexHigh,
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

FileHandle failedOpen(int reason) {
    failWith(reason);
    return NO_FILE;
}

}  // namespace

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
        FileIdentity id;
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

// The system's own path of a new file beside `target` (in its directory)
// that no file has, hidden and short.
std::wstring temporaryPathBeside(const std::wstring& target) {
    static std::atomic<std::uint64_t> made{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t bits = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
                         static_cast<std::uint64_t>(now.QuadPart) ^
                         (made.fetch_add(1) * 0x9E3779B97F4A7C15u);
    bits ^= bits >> 31;
    bits *= 0xBF58476D1CE4E5B9u;
    bits ^= bits >> 29;
    std::wstring path = target.substr(0, target.find_last_of(L'\\') + 1);
    path += L".varnock-report-";
    constexpr wchar_t DIGITS[] = L"0123456789abcdef";
    for (int i = 0; i < 16; ++i) path.push_back(DIGITS[(bits >> (i * 4)) & 15]);
    return path;
}

// Makes the new file that is to replace `target`, published among the
// unfinished files before it exists. INVALID_HANDLE_VALUE when none can be
// made there. It may be deleted while open, so an interrupt can remove it.
HANDLE makeReplacement(const std::wstring& target, Replacement& replacement) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::wstring path = temporaryPathBeside(target);
        std::size_t slot = 0;
        if (!publishUnfinished(path, target + L".partial", slot)) return INVALID_HANDLE_VALUE;
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            replacement = Replacement{target, std::move(path), slot};
            return handle;
        }
        const DWORD reason = GetLastError();
        withdrawUnfinished(slot);
        if (reason != ERROR_FILE_EXISTS && reason != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Whether `path` may be replaced by a new file: a plain file on a disk that
// this process may write, or nothing yet. A pipe, a device, a link, a
// hidden, system or read-only file is written in place, as it is.
bool replaceable(const std::wstring& path) {
    HANDLE existing = CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    BY_HANDLE_FILE_INFORMATION information;
    const bool plain = GetFileType(existing) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(existing, &information) &&
                       !(information.dwFileAttributes &
                         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN |
                          FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    CloseHandle(existing);
    return plain;
}

FileHandle writeInPlace(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // An existing file that the first call refuses (hidden, system) is
        // still emptied and written, and keeps its attributes. The first
        // call's reason is the one that tells.
        const DWORD error = GetLastError();
        handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             TRUNCATE_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (error == ERROR_ACCESS_DENIED && isDirectory(path)) {
                return failedOpen(FAILURE_IS_DIRECTORY);
            }
            return failedOpen(static_cast<int>(error));
        }
    }
    succeed();
    return enterInTable(handle, true);
}

}  // namespace

FileHandle createForWriting(std::string_view name) {
    const std::wstring path = systemPath(name);
    if (isStandardOutputsFile(path)) return failedOpen(FAILURE_STANDARD_OUTPUT);
    // A plain file, or none yet: the lines go to a new file beside it, which
    // finishFile puts in its place, so an interrupted run never leaves a cut
    // report under the name.
    if (!name.empty() && replaceable(path)) {
        Replacement replacement;
        HANDLE made = makeReplacement(path, replacement);
        if (made != INVALID_HANDLE_VALUE) {
            succeed();
            return enterInTable(made, true, &replacement);
        }
    }
    return writeInPlace(path);
}

HeldRecord heldForWriting(FileHandle file) { return held(file); }

void closeAllFiles() {
    // Run by the console's close handler while the main thread may be inside
    // a file operation: that must not hold the end of the program, so no
    // record's lock is waited for beyond the patience. The writes themselves
    // are not timed: a report file is a file on a disk, where a write does
    // not wait for a reader as a pipe's does.
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_ALL_PATIENCE;
    openFiles.forEachOpenBy(deadline, [](HeldRecord& open) { closeRecord(open, Closing::CUT_SHORT); });
    // What is left was being made as the clean-up came, not yet in the
    // table: it holds no line yet, and is cut short all the same.
    for (UnfinishedFile& entry : unfinishedFiles) {
        if (entry.live.exchange(false)) {
            MoveFileExW(entry.path, entry.partial, MOVEFILE_REPLACE_EXISTING);
        }
    }
}

void discardUnfinishedFiles() {
    // Each is open with FILE_SHARE_DELETE: it goes when the process ends.
    for (UnfinishedFile& entry : unfinishedFiles) {
        if (entry.live.load(std::memory_order_acquire)) DeleteFileW(entry.path);
    }
}
