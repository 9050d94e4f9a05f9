// Reading one line of JSON as this program writes its records, for the
// earlier report of --reuse: no white space between tokens, keys in a fixed
// order. The reader is strict about the syntax and lenient about keys it
// does not know (a later version may add some), which it skips.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace line_reader {

struct Reader {
    const char* at;
    const char* end;
    std::string_view problem;  // empty while the line reads well
};

// Each answers false on a problem, which the first one met names in
// `reader.problem` (but take, which answers false when `c` is not next).
// The small ones are here, so that the reading of a line inlines them.
bool readString(Reader& reader, std::string& out);  // appends to `out`
// Any value, passed over; nesting is bounded so that no line can run the
// stack out.
bool skipValue(Reader& reader, int depth = 0);
// A path object: {"text":"..."} or {"bytes":"<base64>"}, its bytes
// appended to `out`.
bool readPath(Reader& reader, std::string& out);

inline bool fail(Reader& reader, std::string_view problem) {
    if (reader.problem.empty()) reader.problem = problem;
    return false;
}

inline bool take(Reader& reader, char c) {
    if (reader.at < reader.end && *reader.at == c) {
        ++reader.at;
        return true;
    }
    return false;
}

inline bool expect(Reader& reader, char c) {
    return take(reader, c) || fail(reader, "the line is not a record of varnock's");
}

inline bool readWord(Reader& reader, std::string_view word) {
    if (static_cast<std::size_t>(reader.end - reader.at) < word.size() ||
        std::memcmp(reader.at, word.data(), word.size()) != 0) {
        return fail(reader, "the line is not a record of varnock's");
    }
    reader.at += word.size();
    return true;
}

inline bool atNull(const Reader& reader) { return reader.at < reader.end && *reader.at == 'n'; }

inline bool readNumber(Reader& reader, double& value) {
    const auto read = std::from_chars(reader.at, reader.end, value);
    if (read.ec != std::errc{}) return fail(reader, "a number does not read");
    reader.at = read.ptr;
    return true;
}

inline bool readInteger(Reader& reader, std::uint64_t& value) {
    const auto read = std::from_chars(reader.at, reader.end, value);
    if (read.ec != std::errc{}) return fail(reader, "a whole number does not read");
    reader.at = read.ptr;
    return true;
}

inline bool readSigned(Reader& reader, std::int64_t& value) {
    const auto read = std::from_chars(reader.at, reader.end, value);
    if (read.ec != std::errc{}) return fail(reader, "a whole number does not read");
    reader.at = read.ptr;
    return true;
}

// A key: its bytes where they need no escape (every key of the program's
// own), else read into `spare`.
inline bool readKey(Reader& reader, std::string& spare, std::string_view& key) {
    const char* start = reader.at + 1;
    if (reader.at < reader.end && *reader.at == '"') {
        for (const char* at = start; at < reader.end && *at != '\\'; ++at) {
            if (*at == '"') {
                key = std::string_view(start, static_cast<std::size_t>(at - start));
                reader.at = at + 1;
                return true;
            }
        }
    }
    spare.clear();
    if (!readString(reader, spare)) return false;
    key = spare;
    return true;
}

// The members of an object, each key handed to `member`, which reads its
// value (or skips it) and answers false on a problem.
template <typename Member>
bool readObject(Reader& reader, Member member) {
    if (!expect(reader, '{')) return false;
    if (take(reader, '}')) return true;
    std::string spare;
    std::string_view key;
    for (;;) {
        if (!readKey(reader, spare, key) || !expect(reader, ':')) return false;
        if (!member(key)) return false;
        if (take(reader, '}')) return true;
        if (!expect(reader, ',')) return false;
    }
}

}  // namespace line_reader
