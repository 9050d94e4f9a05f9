// Helpers the end-to-end tests share for reading the program's JSON Lines
// records back, and for making the incompressible bytes of a corpus.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// Every line of the output parsed; a line that is not JSON fails the test.
inline std::vector<nlohmann::json> recordsOf(const std::string& out) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << visible(line);
        if (nlohmann::json::accept(line)) records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

// The "data" of each file record, in the order written.
inline std::vector<nlohmann::json> filesOf(const std::vector<nlohmann::json>& records) {
    std::vector<nlohmann::json> files;
    for (const nlohmann::json& record : records) {
        if (record["type"] == "file") files.push_back(record["data"]);
    }
    return files;
}

inline std::vector<nlohmann::json> filesOf(const std::string& out) {
    return filesOf(recordsOf(out));
}

inline std::string fromBase64(const std::string& text) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<unsigned>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

// The raw bytes of a path object.
inline std::string pathOf(const nlohmann::json& path) {
    if (path.contains("text")) return path["text"].get<std::string>();
    return fromBase64(path["bytes"].get<std::string>());
}

// Bytes that no compressor can shrink, the same for the same seed.
inline std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

}  // namespace e2e
