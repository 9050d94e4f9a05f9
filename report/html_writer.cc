#include "report/html_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "density/sentinels.h"
#include "host/failure.h"
#include "host/files.h"
#include "report/html_page.h"
#include "report/report.h"

namespace {

// The data leaves in pieces of about this many bytes.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

constexpr std::string_view LEVEL_DIGITS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int STRIP_CELLS = 32;

// The length of the well-formed UTF-8 sequence at `text[at]`, 0 when there
// is none (a stray or missing continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF).
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(at + i) < low || byte(at + i) > high) return 0;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

void appendBase64(std::string& out, std::string_view bytes) {
    constexpr std::string_view DIGITS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += DIGITS[(group >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - at;
    if (rest == 0) return;
    const std::uint32_t group = byte(at) << 16 | (rest == 2 ? byte(at + 1) << 8 : 0);
    out += DIGITS[group >> 18];
    out += DIGITS[(group >> 12) & 63];
    out += rest == 2 ? DIGITS[(group >> 6) & 63] : '=';
    out += '=';
}

void appendEscapedCharacter(std::string& out, unsigned code) {
    constexpr std::string_view HEX = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(code >> shift) & 15];
}

// A number in the shortest form that reads back to the same double; null
// for what JSON cannot hold.
void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void appendInteger(std::string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

enum class FileStatus : char { OK = 'o', EMPTY = 'e', ERROR = 'x' };

FileStatus statusOf(double density) {
    if (density == DENSITY_EMPTY || std::isnan(density)) return FileStatus::EMPTY;
    if (density == DENSITY_ERROR) return FileStatus::ERROR;
    return FileStatus::OK;
}

// Where a path's directory part ends: after its last separator.
std::size_t nameStart(std::string_view path, std::string_view separator) {
    std::size_t cut = std::string_view::npos;
    if (separator == "\\") cut = path.find_last_of("\\/");
    else if (!separator.empty()) cut = path.rfind(separator.back());
    return cut == std::string_view::npos ? 0 : cut + 1;
}

// Gathers the data and hands it to the sink in pieces that end between two
// tokens.
struct DataWriter {
    const PageSink& sink;
    std::string out;

    void maybeSend() {
        if (out.size() < PIECE_BYTES) return;
        sink(out);
        out.clear();
    }
    void finish() {
        if (!out.empty()) sink(out);
        out.clear();
    }
    // "key":[ item, item, ... ] with `item(i)` appending the i-th.
    template <typename Item>
    void array(std::string_view key, std::size_t count, Item item) {
        out += ",\"";
        out += key;
        out += "\":[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) out += ',';
            item(i);
            maybeSend();
        }
        out += ']';
    }
};

struct Summary {
    std::int64_t files = 0, ok = 0, empty = 0, errors = 0;
};

Summary summarize(const ResultList& list) {
    Summary summary;
    for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
        ++summary.files;
        switch (statusOf(entry->density)) {
            case FileStatus::OK: ++summary.ok; break;
            case FileStatus::EMPTY: ++summary.empty; break;
            case FileStatus::ERROR: ++summary.errors; break;
        }
    }
    return summary;
}

void appendHeaderFields(std::string& out, const ResultList& list, const Settings& settings) {
    out += "{\"schema\":1,\"program\":\"varnock\",\"mode\":";
    out += settings.mode == DensityMode::CHI ? "\"chi\"" : "\"abs\"";
    out += ",\"target\":";
    appendPageText(out, settings.target);
    out += ",\"separator\":";
    appendPageText(out, settings.pathSeparator);
    out += ",\"block_size\":null";
    const Summary summary = summarize(list);
    out += ",\"summary\":{\"files\":";
    appendInteger(out, summary.files);
    out += ",\"ok\":";
    appendInteger(out, summary.ok);
    out += ",\"empty\":";
    appendInteger(out, summary.empty);
    out += ",\"errors\":";
    appendInteger(out, summary.errors);
    out += ",\"bytes\":null}";
}

// The listed files as columns: one array per field, one entry per file, and
// the directories once each, so a million files stay a compact text.
void appendFiles(DataWriter& data, const std::vector<const ResultEntry*>& listed,
                 const Settings& settings) {
    std::vector<std::string_view> dirs;
    std::vector<std::uint32_t> dirOf(listed.size());
    std::vector<std::string_view> nameOf(listed.size());
    std::unordered_map<std::string_view, std::uint32_t> dirNumber;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string_view path = entryPath(*listed[i]);
        const std::size_t cut = nameStart(path, settings.pathSeparator);
        const auto [place, added] =
            dirNumber.try_emplace(path.substr(0, cut), static_cast<std::uint32_t>(dirs.size()));
        if (added) dirs.push_back(path.substr(0, cut));
        dirOf[i] = place->second;
        nameOf[i] = path.substr(cut);
    }
    data.array("dirs", dirs.size(), [&](std::size_t i) { appendPageText(data.out, dirs[i]); });
    data.array("dir", listed.size(), [&](std::size_t i) { appendInteger(data.out, dirOf[i]); });
    data.array("name", listed.size(), [&](std::size_t i) { appendPageText(data.out, nameOf[i]); });
    data.out += ",\"status\":\"";
    for (const ResultEntry* entry : listed) data.out += static_cast<char>(statusOf(entry->density));
    data.out += '"';
    data.maybeSend();
    data.array("density", listed.size(), [&](std::size_t i) {
        const double density = listed[i]->density;
        if (statusOf(density) == FileStatus::OK) appendNumber(data.out, density);
        else data.out += "null";
    });
}

// The page goes to its file here and nowhere else. It is written under its
// own name for now; the host's temporary file renamed into place belongs
// here, so that an interrupted run never leaves a page that looks complete.
int writePageFile(const std::string& name, const std::function<void(const PageSink&)>& compose) {
    const FileHandle file = createForWriting(name);
    if (file == NO_FILE) return lastFailure();
    // writeLine ends each piece with CR LF: white space between two tokens of
    // the data, or after a tag.
    compose([&](std::string_view piece) { writeLine(file, piece); });
    return finishFile(file);
}

}  // namespace

void appendPageText(std::string& out, std::string_view text) {
    if (!isValidUtf8(text)) {
        out += "{\"bytes\":\"";
        appendBase64(out, text);
        out += "\"}";
        return;
    }
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte == 0x7F || byte == '<' || byte == '>' || byte == '&') {
            appendEscapedCharacter(out, byte);
        } else if (byte == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            appendEscapedCharacter(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

char profileLevel(double chi) {
    if (!(chi > 0.0)) return LEVEL_DIGITS.front();
    const double level = std::floor(4.0 * std::log2(chi) + 16.5);
    const double kept = std::clamp(level, 0.0, 63.0);
    return LEVEL_DIGITS[static_cast<std::size_t>(kept)];
}

std::string profileStrip(std::span<const double> blockChi) {
    std::string strip;
    if (blockChi.empty()) return strip;
    const std::size_t blocks = blockChi.size();
    for (std::size_t cell = 0; cell < STRIP_CELLS; ++cell) {
        // Cells of fewer blocks than 32 repeat a block; cells of more take
        // the lowest of theirs.
        const std::size_t first = cell * blocks / STRIP_CELLS;
        const std::size_t end = std::max(first + 1, (cell + 1) * blocks / STRIP_CELLS);
        double lowest = blockChi[first];
        for (std::size_t b = first + 1; b < end; ++b) {
            if (blockChi[b] < lowest || std::isnan(lowest)) lowest = blockChi[b];
        }
        strip += profileLevel(lowest);
    }
    return strip;
}

void composeHtmlPage(const ResultList& list, const Settings& settings,
                     const std::vector<KeptProblem>& problems, const PageSink& sink) {
    sink(PAGE_HEAD);
    DataWriter data{sink, {}};
    appendHeaderFields(data.out, list, settings);
    data.array("problems", problems.size(), [&](std::size_t i) {
        data.out += '[';
        appendPageText(data.out, problems[i].path);
        data.out += ',';
        appendPageText(data.out, problems[i].reason);
        data.out += ']';
    });
    appendFiles(data, listedEntries(list, settings), settings);
    data.out += '}';
    data.finish();
    sink(PAGE_TAIL);
}

void writeHtmlReport(const ResultList& list, const Settings& settings,
                     const std::vector<KeptProblem>& problems) {
    const int failure = writePageFile(settings.htmlFile, [&](const PageSink& sink) {
        composeHtmlPage(list, settings, problems, sink);
    });
    if (failure != FAILURE_NONE) reportProblem(settings.htmlFile, failure);
}
