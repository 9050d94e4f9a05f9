#include "report/printable.h"

void copyPrintable(std::string_view path, char* out) {
    for (char c : path) {
        unsigned char byte = static_cast<unsigned char>(c);
        *out++ = byte < 0x20 || byte == 0x7F ? '?' : c;
    }
}

void appendPrintable(std::string& text, std::string_view path) {
    const std::size_t start = text.size();
    text.resize(start + path.size());
    copyPrintable(path, text.data() + start);
}

std::string printablePath(std::string_view path) {
    std::string shown;
    shown.reserve(path.size());
    appendPrintable(shown, path);
    return shown;
}
