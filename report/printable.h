#pragma once

#include <string>
#include <string_view>

// `path` as it may be shown on a terminal or in a report, so that a file name
// cannot move the cursor, forge or hide a line (also for readers that split
// lines at Unicode's line separators), send escape sequences (the
// one-byte CSI 0x9B of 8-bit terminals included) or reorder the text around
// it. A byte stays as it is only when it is printable ASCII (0x20-0x7E) or
// part of a well-formed UTF-8 sequence of a character that is neither a C1
// control (U+0080-U+009F, U+0085 next line among them), a line or paragraph
// separator (U+2028, U+2029) nor a bidirectional formatting character (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069). Every other byte becomes
// "?", one byte for one: invalid UTF-8, overlong forms, encoded surrogates and
// code points above U+10FFFF byte by byte. The result is then put in the
// host's shown form (host/text.h appendShownText: the same bytes on POSIX,
// the ANSI code page on Windows). Only for showing: the path that is opened
// is the original.
std::string printablePath(std::string_view path);

// printablePath(path) appended to `text`, which keeps its buffer: no
// allocation once the buffer is large enough.
void appendPrintable(std::string& text, std::string_view path);

// Whether printablePath(path) is `path` itself: printable ASCII only, as
// nearly every path is.
bool isShownAsItIs(std::string_view path);

// With --members: every "!" that a "/" follows in a path shown is "?" but
// for the separators between an archive and its members, so that "!/" in a
// line always parts an archive from a member (settings/member_name.h). Set
// once, before any path is shown.
void markMemberSeparators(bool marked);
bool memberSeparatorsMarked();

// The text shown for a result's path: printablePath's for a file's path; an
// archive's path and its member's names parted by "!/" for a member's.
void appendShownPath(std::string& text, std::string_view path);

// Whether appendShownPath shows `path` as it is.
bool isShownPathAsItIs(std::string_view path);
