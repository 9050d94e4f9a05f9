/*
 * Judges a text by stepping over whole sequences until one is malformed.
 */
#include "report/utf8.h"

bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = utf8SequenceAt(text, at);
        if (length == 0) return false;
        // Cannot pass the end: a sequence cut short gives 0.
        at += length;
    }
    return true;
}
