#pragma once

#include <string>
#include <string_view>

// `path` as it may be shown on a terminal or in a report: every byte below
// 0x20 and the byte 0x7F becomes "?", one byte for one, so that a file name
// cannot move the cursor, forge a line or send escape sequences. Every other
// byte stays as it is. Only for showing: the path that is opened is the
// original.
std::string printablePath(std::string_view path);

// printablePath(path) appended to `text`, which keeps its buffer: no
// allocation once the buffer is large enough.
void appendPrintable(std::string& text, std::string_view path);

// printablePath(path) written to `out`, which has room for path.size() bytes:
// the shown form has exactly as many bytes as the path.
void copyPrintable(std::string_view path, char* out);
