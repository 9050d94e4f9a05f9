#pragma once

#include <string>
#include <string_view>

// `path` as it may be shown on a terminal or in a report: in the host's shown
// form (host/text.h appendShownText: the bytes themselves on POSIX), every
// byte below 0x20 and the byte 0x7F of it made "?", one byte for one, so that
// a file name cannot move the cursor, forge a line or send escape sequences.
// Only for showing: the path that is opened is the original.
std::string printablePath(std::string_view path);

// printablePath(path) appended to `text`, which keeps its buffer: no
// allocation once the buffer is large enough.
void appendPrintable(std::string& text, std::string_view path);
