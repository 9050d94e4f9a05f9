#include "report/shown.h"

#include "host/console.h"
#include "report/printable.h"

namespace {

constexpr std::size_t PROGRESS_WHOLE_LIMIT = 70;
constexpr std::size_t PROGRESS_HEAD = 10;
constexpr std::size_t PROGRESS_TAIL = 60;

// 80 times backspace, blank, backspace: blanks the progress text and leaves
// the cursor at the start of the line. Sent as one write.
const std::string& wipeText() {
    static const std::string wipe = [] {
        std::string text;
        for (int i = 0; i < 80; ++i) text += "\b \b";
        return text;
    }();
    return wipe;
}

}  // namespace

// The limit and the cut count bytes of the path as it is shown, which on
// Windows is another text than the path's own UTF-8.
// The path is cut by bytes and each piece shown, so that a character cut in
// two shows as "?" rather than as half a sequence. Where the shown form has
// other bytes than the path (a Windows code page), the shown form is cut.
void makeProgressText(std::string_view path, std::string& text) {
    text.clear();
    appendPrintable(text, path);
    if (text.size() <= PROGRESS_WHOLE_LIMIT) return;
    if (text.size() != path.size()) {
        text.replace(PROGRESS_HEAD, text.size() - PROGRESS_HEAD - PROGRESS_TAIL, "...");
        return;
    }
    text.clear();
    appendPrintable(text, path.substr(0, PROGRESS_HEAD));
    text += "...";
    appendPrintable(text, path.substr(path.size() - PROGRESS_TAIL));
}

void showProgress(std::string_view path) {
    // One buffer per thread for every file's progress text: no allocation
    // per file, and measurements on several threads keep apart.
    thread_local std::string progress;
    makeProgressText(path, progress);
    print(progress);
}

void wipeProgress() { print(wipeText()); }
