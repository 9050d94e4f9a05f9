// Bytes that the tests take for ordinary text.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

// `count` bytes of words of prose and code, in an order drawn at random (the
// same every time), with a line end now and then.
inline std::string textBytes(std::size_t count) {
    static const char* const words[] = {"the", "density", "of", "a", "file", "is", "low",
                                        "when", "its", "bytes", "spread", "evenly", "\n",
                                        "int", "main(void)", "{", "}", "return", "0;"};
    std::mt19937 generator(7);
    std::string text;
    while (text.size() < count) {
        text += words[generator() % std::size(words)];
        text += ' ';
    }
    text.resize(count);
    return text;
}
