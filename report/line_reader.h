// Reading one line of JSON as this program writes its records, for the
// earlier report of --reuse: no white space between tokens, keys in a fixed
// order. The reader is strict about the syntax and lenient about keys it
// does not know (a later version may add some), which it skips.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace line_reader {

struct Reader {
    const char* at;
    const char* end;
    std::string_view problem;  // empty while the line reads well
};

// Each answers false on a problem, which the first one met names in
// `reader.problem`.
bool fail(Reader& reader, std::string_view problem);
bool take(Reader& reader, char c);  // false, and no problem, when `c` is not next
bool expect(Reader& reader, char c);
bool readString(Reader& reader, std::string& out);  // appends to `out`
bool readWord(Reader& reader, std::string_view word);
bool atNull(const Reader& reader);
bool readNumber(Reader& reader, double& value);
bool readInteger(Reader& reader, std::uint64_t& value);
bool readSigned(Reader& reader, std::int64_t& value);
// Any value, passed over; nesting is bounded so that no line can run the
// stack out.
bool skipValue(Reader& reader, int depth = 0);
// A key: its bytes where they need no escape (every key of the program's
// own), else read into `spare`.
bool readKey(Reader& reader, std::string& spare, std::string_view& key);
// A path object: {"text":"..."} or {"bytes":"<base64>"}, its bytes
// appended to `out`.
bool readPath(Reader& reader, std::string& out);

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
