// Helpers shared by the Windows host files. Texts are UTF-8 inside the
// program and UTF-16 at the system's wide calls; an unpaired surrogate keeps
// its own 3-byte form, so every name the system delivers comes back intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 to UTF-16 and back. A byte that starts no valid sequence becomes
// U+FFFD (such a name cannot be one the system delivered).
std::wstring wideOf(std::string_view text);
std::string utf8Of(const wchar_t* text, std::size_t length);
std::string utf8Of(const std::wstring& text);

// The path the system is handed for `path` as the user or the walk gave it:
// "/" and "\" both separate; a relative path is put behind the current
// directory (of its drive, for "C:name"); "." and ".." are folded as text;
// the result has the "\\?\" (or "\\?\UNC\") prefix, so no length limit
// applies and no device name, trailing dot or trailing blank is read as
// anything but a name. A path that already begins with "\\?\" is taken as
// it is. A trailing separator of `path` is kept.
std::wstring systemPath(std::string_view path);

// The characters of `text` in the ANSI code page, every one it cannot hold
// written as "?" (no "best fit" look-alike).
std::string ansiOf(const std::wstring& text);

// Writes all `count` bytes to the system handle. Answers 0, or the error
// number of the write that failed.
int writeFully(void* handle, const void* bytes, std::size_t count);

// One ReadFile of up to `count` bytes from byte `offset` of the file (a
// positioned read: the handle's own file pointer is not what decides). A
// failure delivers 0 bytes and leaves its error number in `error` (left alone
// otherwise); the end of the file is no failure.
std::size_t readOnce(void* handle, std::uint64_t offset, void* destination, std::size_t count,
                     int& error);
