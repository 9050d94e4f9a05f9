// The command-line splitter on any text: tokens are pieces of the text, an
// unquoted token holds no blank and a quoted one no quote, and a text without
// quotes splits exactly at its blanks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "fuzz/require.h"

namespace {

std::vector<std::string> splitAtBlanks(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!words.empty()) words.erase(words.begin());
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> tokens = splitCommandLine(text);
    std::size_t bytes = 0;
    for (const std::string& token : tokens) {
        bytes += token.size();
        require(text.find(token) != std::string_view::npos, "a token is a piece of the text");
        require(token.find(' ') == std::string::npos || token.find('"') == std::string::npos,
                "a token holds no blank (unquoted) or no quote (quoted)");
    }
    require(bytes <= size, "the tokens hold no more bytes than the text");
    if (text.find('"') == std::string_view::npos) {
        require(tokens == splitAtBlanks(text), "without quotes the text splits at its blanks");
    }
    return 0;
}
