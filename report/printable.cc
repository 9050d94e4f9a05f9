#include "report/printable.h"

#include "host/text.h"

void appendPrintable(std::string& text, std::string_view path) {
    const std::size_t start = text.size();
    appendShownText(text, path);
    for (std::size_t at = start; at < text.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7F) text[at] = '?';
    }
}

std::string printablePath(std::string_view path) {
    std::string shown;
    shown.reserve(path.size());
    appendPrintable(shown, path);
    return shown;
}
