// A member of an archive as a result names it: the chain of names from the
// outer file inward (each name's bytes as the archive stores them), where
// its bytes lie in the outer file when the format says, and what the archive
// tells of it. It travels inside the result's path, after the outer file's
// path and a NUL byte, which no path of a file can hold: a result of a member
// is thus recorded, sorted and passed along as any other, and every writer
// that shows a path tells the member from the file by that one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct MemberName {
    std::vector<std::string> chain;  // outermost first; never empty for a member
    bool hasOffset = false;
    std::uint64_t offset = 0;  // of the member's bytes in the outer file
    int method = -1;           // the archive's compression method; -1 none given
    bool encrypted = false;
    bool hasUnpackedSize = false;
    std::uint64_t unpackedSize = 0;
    // Encrypted, its figures are those of its raw stored bytes (read in
    // place where the archive keeps them whole); else it has none.
    bool rawFigures = false;
};

// What parts the outer path from the chain, and each name from the next, in
// the text report and on the page: "outer!/inner!/innermost".
inline constexpr std::string_view MEMBER_SEPARATOR = "!/";
// What marks a result's path as a member's.
inline constexpr char MEMBER_MARK = '\0';

namespace member_name_detail {

inline void putNumber(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::uint64_t takeNumber(std::string_view& in, int width) {
    std::uint64_t value = 0;
    if (in.size() < static_cast<std::size_t>(width)) {
        in = {};
        return 0;
    }
    for (int i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(static_cast<std::size_t>(width));
    return value;
}

constexpr unsigned HAS_OFFSET = 1, ENCRYPTED = 2, HAS_METHOD = 4, HAS_UNPACKED = 8, RAW_FIGURES = 16;

}  // namespace member_name_detail

// The path of the member's result: `outer`, the mark, then the member's
// facts and names, each name with its length in front.
inline std::string memberPath(std::string_view outer, const MemberName& member) {
    using namespace member_name_detail;
    std::string path(outer);
    path.push_back(MEMBER_MARK);
    const unsigned flags = (member.hasOffset ? HAS_OFFSET : 0) | (member.encrypted ? ENCRYPTED : 0) |
                           (member.method >= 0 ? HAS_METHOD : 0) |
                           (member.hasUnpackedSize ? HAS_UNPACKED : 0) |
                           (member.rawFigures ? RAW_FIGURES : 0);
    path.push_back(static_cast<char>(flags));
    putNumber(path, member.offset, 8);
    putNumber(path, member.method >= 0 ? static_cast<std::uint64_t>(member.method) : 0, 2);
    putNumber(path, member.unpackedSize, 8);
    for (const std::string& name : member.chain) {
        putNumber(path, name.size(), 4);
        path += name;
    }
    return path;
}

inline bool isMemberPath(std::string_view path) {
    return path.find(MEMBER_MARK) != std::string_view::npos;
}

// The outer file's path of a result's path (the path itself for a file).
inline std::string_view outerPathOf(std::string_view path) {
    return path.substr(0, path.find(MEMBER_MARK));
}

// The member a result's path names; an empty chain for a file.
inline MemberName memberNameOf(std::string_view path) {
    using namespace member_name_detail;
    MemberName member;
    const std::size_t mark = path.find(MEMBER_MARK);
    if (mark == std::string_view::npos) return member;
    std::string_view in = path.substr(mark + 1);
    const auto flags = static_cast<unsigned>(takeNumber(in, 1));
    member.hasOffset = (flags & HAS_OFFSET) != 0;
    member.encrypted = (flags & ENCRYPTED) != 0;
    member.hasUnpackedSize = (flags & HAS_UNPACKED) != 0;
    member.rawFigures = (flags & RAW_FIGURES) != 0;
    member.offset = takeNumber(in, 8);
    const std::uint64_t method = takeNumber(in, 2);
    member.method = (flags & HAS_METHOD) != 0 ? static_cast<int>(method) : -1;
    member.unpackedSize = takeNumber(in, 8);
    while (in.size() >= 4) {
        const std::uint64_t length = takeNumber(in, 4);
        if (length > in.size()) break;
        member.chain.emplace_back(in.substr(0, static_cast<std::size_t>(length)));
        in.remove_prefix(static_cast<std::size_t>(length));
    }
    return member;
}

// The text that shows a path for people, made of `show` (which shows the
// bytes of one part): a file's path as it is; a member's as the outer path
// and its names each after MEMBER_SEPARATOR. A "!" that a "/" follows inside
// a part is shown as "?", so that every separator shown is one; with
// `marksAll` (a run that lists members) so is one in a file's path.
template <typename Show>
void showMemberPath(std::string_view path, bool marksAll, Show show) {
    const auto part = [&](std::string_view text) {
        if (text.find(MEMBER_SEPARATOR) == std::string_view::npos) {
            show(text);
            return;
        }
        std::string marked(text);
        for (std::size_t at = marked.find(MEMBER_SEPARATOR); at != std::string::npos;
             at = marked.find(MEMBER_SEPARATOR, at + 1)) {
            marked[at] = '?';
        }
        show(std::string_view(marked));
    };
    if (!isMemberPath(path)) {
        if (marksAll) part(path);
        else show(path);
        return;
    }
    part(outerPathOf(path));
    for (const std::string& name : memberNameOf(path).chain) {
        show(MEMBER_SEPARATOR);
        part(name);
    }
}

