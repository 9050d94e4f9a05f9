// The progress text of the file being measured and the wipe that blanks it,
// shown from the one thread that shows what the run shows (report/reporter
// says when).
#pragma once

#include <string>
#include <string_view>

// The progress text of `path`, and the wipe that blanks it and leaves the
// cursor at the start of the line.
void showProgress(std::string_view path);
void wipeProgress();

// Puts into `text` the progress text shown for `path`: the whole path up to
// 70 bytes, else its first 10 bytes, "..." and its last 60 bytes; each piece
// shown as printablePath shows it (a character cut in two shows as "?").
void makeProgressText(std::string_view path, std::string& text);
