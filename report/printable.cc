#include "report/printable.h"

void appendPrintable(std::string& text, std::string_view path) {
    for (char c : path) {
        unsigned char byte = static_cast<unsigned char>(c);
        text.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
}

std::string printablePath(std::string_view path) {
    std::string shown;
    shown.reserve(path.size());
    appendPrintable(shown, path);
    return shown;
}
