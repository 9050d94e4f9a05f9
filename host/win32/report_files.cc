#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "host/failure.h"
#include "host/files.h"
#include "host/win32/failure.h"
#include "host/win32/file_parts.h"
#include "host/win32/io.h"

// The report files: createForWriting writes the lines to a new file beside
// the name and puts that file in the place of the name when it is finished;
// a run cut short or interrupted leaves the name as it was.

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

void abandonReplacement(Replacement& replacement) {
    DeleteFileW(replacement.temporaryPath.c_str());
    withdrawUnfinished(replacement.unfinishedSlot);
}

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

