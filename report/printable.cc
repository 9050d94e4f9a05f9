#include "report/printable.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "host/text.h"
#include "report/utf8.h"
#include "settings/member_name.h"

namespace {

bool isPrintableAscii(unsigned char byte) { return static_cast<unsigned char>(byte - 0x20) < 0x5F; }

// Whether the 8 bytes at `bytes` are all printable ASCII, tested at once.
bool eightPrintableAscii(const unsigned char* bytes) {
    constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const std::uint64_t rubOut = word ^ (0x7F * ONES);
    const std::uint64_t below20 = (word - 0x20 * ONES) & ~word;
    const std::uint64_t is7F = (rubOut - ONES) & ~rubOut;
    return ((word | below20 | is7F) & HIGH_BITS) == 0;
}

// Characters that a terminal acts on, that reorder the text around them, or
// that Unicode-aware line splitting takes as a line end: the C1 controls hold
// U+0085 (next line), and U+2028 and U+2029 (line and paragraph separator)
// would let a name forge a report line of its own.
bool isHiddenCharacter(char32_t code) {
    return code <= 0x9F || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Every byte is shown as one byte, so the path is copied and then mended in
// place; names are nearly always plain ASCII, which is only looked at.
void appendHarmlessBytes(std::string& text, std::string_view path) {
    const std::size_t start = text.size();
    text.append(path);
    unsigned char* shown = reinterpret_cast<unsigned char*>(text.data() + start);
    const std::size_t size = path.size();
    std::size_t at = 0;
    while (at < size) {
        if (size - at >= 8 && eightPrintableAscii(shown + at)) {
            at += 8;
            continue;
        }
        const unsigned char byte = shown[at];
        if (isPrintableAscii(byte)) {
            ++at;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = byte < 0x80 ? 0 : utf8SequenceAt(shown + at, size - at, code);
        if (length == 0) {
            shown[at++] = '?';
            continue;
        }
        if (isHiddenCharacter(code)) std::memset(shown + at, '?', length);
        at += length;
    }
}

}  // namespace

bool isShownAsItIs(std::string_view path) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
    std::size_t at = 0;
    for (; path.size() - at >= 8; at += 8) {
        if (!eightPrintableAscii(bytes + at)) return false;
    }
    for (; at < path.size(); ++at) {
        if (!isPrintableAscii(bytes[at])) return false;
    }
    return true;
}

void appendPrintable(std::string& text, std::string_view path) {
    // Printable ASCII is shown as it is, on every host.
    if (isShownAsItIs(path)) {
        text.append(path);
        return;
    }
    thread_local std::string harmless;  // kept, so a path costs no allocation
    harmless.clear();
    appendHarmlessBytes(harmless, path);
    // Control characters are "?" already, so the code page's form of what is
    // left holds none either.
    appendShownText(text, harmless);
}

namespace {

std::atomic<bool> separatorsMarked{false};

}  // namespace

void markMemberSeparators(bool marked) { separatorsMarked.store(marked, std::memory_order_relaxed); }

bool memberSeparatorsMarked() { return separatorsMarked.load(std::memory_order_relaxed); }

void appendShownPath(std::string& text, std::string_view path) {
    showMemberPath(path, memberSeparatorsMarked(),
                   [&](std::string_view part) { appendPrintable(text, part); });
}

bool isShownPathAsItIs(std::string_view path) {
    return isShownAsItIs(path) &&
           !(memberSeparatorsMarked() && path.find(MEMBER_SEPARATOR) != std::string_view::npos);
}

std::string printablePath(std::string_view path) {
    std::string shown;
    shown.reserve(path.size());
    appendPrintable(shown, path);
    return shown;
}
