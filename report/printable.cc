#include "report/printable.h"

std::string printablePath(std::string_view path) {
    std::string shown(path);
    for (char& c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}
