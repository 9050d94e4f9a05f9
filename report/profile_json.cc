/*
 * Writes a measured file's block profile into its JSON record: one array per block measure, then
 * the regions and, for an executable format, the sections and the overlay. The block arrays run in
 * parallel, so the same index in each speaks of the same block. Each nested object is written
 * through a JsonLine of its own over the text of the enclosing line. Figures that do not exist or
 * are not finite become null, which keeps the arrays equally long.
 */
#include "report/profile_json.h"

#include <charconv>
#include <cmath>
#include <string>

#include "density/profile.h"
#include "density/verdict.h"

namespace {

// A measure that has no value (the bytes of an empty range) is null.
void appendMeasure(std::string& out, double value) {
    // JSON has no form for NaN or infinity, so both must be caught before the number is written.
    if (std::isfinite(value)) {
        appendJsonNumber(out, value);
    } else {
        out += "null";
    }
}

void appendInteger(std::string& out, std::uint64_t value) {
    // The largest 64-bit count has 20 digits, so the conversion always fits and its error code
    // needs no test.
    char digits[24];
    const auto converted = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, converted.ptr);
}

// "key":[f(block 0),f(block 1),...]
template <typename Item, typename Append>
void putArray(JsonLine& line, std::string_view key, const std::vector<Item>& items,
              Append append) {
    putKey(line, key);
    line.out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) line.out += ',';
        append(line.out, items[i]);
    }
    line.out += ']';
}

void appendVerdict(std::string& out, Verdict verdict) {
    const std::string_view word = verdictWord(verdict);
    if (word.empty()) {
        out += "null";
    } else {
        appendJsonString(out, word);
    }
}

// The file's length: where its regions end.
std::uint64_t lastBlockEnd(const FileProfile& profile) {
    // An empty list has no last element to ask, so it is answered first, with length 0.
    if (profile.regions.empty()) return 0;
    return profile.regions.back().offset + profile.regions.back().length;
}

void putBlocks(JsonLine& line, const FileProfile& profile) {
    putKey(line, "profile");
    // `inner` appends to the same text as `line`, so the braces put on line.out enclose the keys
    // that go through `inner`.
    JsonLine inner{line.out};
    line.out += '{';
    putInteger(inner, "block_size", profile.blockSize);
    const auto& blocks = profile.blocks;
    putArray(inner, "abs", blocks, [](std::string& out, const BlockMeasure& b) { appendMeasure(out, b.abs); });
    putArray(inner, "chi", blocks, [](std::string& out, const BlockMeasure& b) { appendMeasure(out, b.chi); });
    putArray(inner, "p", blocks, [](std::string& out, const BlockMeasure& b) {
        if (b.verdict == Verdict::NONE) {
            out += "null";  // too short for the test to hold
        } else {
            appendMeasure(out, b.p);
        }
    });
    putArray(inner, "verdict", blocks, [](std::string& out, const BlockMeasure& b) { appendVerdict(out, b.verdict); });
    // The share of one bits and its p (null for a block too short for the
    // test).
    putArray(inner, "bits", blocks, [](std::string& out, const BlockMeasure& b) { appendMeasure(out, b.bits); });
    const std::uint64_t blockSize = profile.blockSize;
    // The last block may be shorter than the others. With blocks of 4096 and a file of 10000 bytes
    // there are 3 blocks: 3 * 4096 - 10000 = 2288 bytes are missing, and the last one holds 4096 -
    // 2288 = 1808.
    const std::uint64_t lastLength =
        blocks.empty() ? 0 : blockSize - (blocks.size() * blockSize - lastBlockEnd(profile));
    // putArray visits the blocks in order and calls the lambda once for each, so this count tells
    // which block is the last. It is captured by reference and must be used for this one array
    // only.
    std::size_t index = 0;
    putArray(inner, "bits_p", blocks, [&](std::string& out, const BlockMeasure& b) {
        const std::uint64_t length = ++index == blocks.size() ? lastLength : blockSize;
        if (b.reading == RandomReading::SHORT) {
            out += "null";
        } else {
            appendMeasure(out, bitShareTail(b.bits, length));
        }
    });
    putArray(inner, "top_byte", blocks, [](std::string& out, const BlockMeasure& b) { appendInteger(out, b.topByte); });
    putArray(inner, "top_share", blocks, [](std::string& out, const BlockMeasure& b) { appendMeasure(out, b.topShare); });
    putArray(inner, "distinct", blocks, [](std::string& out, const BlockMeasure& b) {
        appendInteger(out, static_cast<std::uint64_t>(b.distinct));
    });
    line.out += '}';
}

void putRegions(JsonLine& line, const FileProfile& profile) {
    putArray(line, "regions", profile.regions, [](std::string& out, const Region& region) {
        JsonLine object{out};
        out += '{';
        putInteger(object, "offset", region.offset);
        putInteger(object, "length", region.length);
        putString(object, "class", blockClassName(region.blockClass));
        putKey(object, "chi_min");
        appendMeasure(out, region.chiMin);
        putKey(object, "chi_max");
        appendMeasure(out, region.chiMax);
        out += '}';
    });
}

void appendRangeMeasure(JsonLine& object, const RangeMeasure& measure, std::uint64_t length) {
    putKey(object, "abs");
    appendMeasure(object.out, measure.abs);
    putKey(object, "chi");
    appendMeasure(object.out, measure.chi);
    putKey(object, "bits");
    appendMeasure(object.out, measure.bits);
    putKey(object, "bits_p");
    // An empty range has no bits to test, so NaN stands in and is written as null.
    appendMeasure(object.out, length == 0 ? std::nan("") : bitShareTail(measure.bits, length));
}

void putSections(JsonLine& line, const FileProfile& profile) {
    putArray(line, "sections", profile.sections, [](std::string& out, const MeasuredRange& section) {
        JsonLine object{out};
        out += '{';
        putString(object, "name", section.range.name);
        putInteger(object, "offset", section.range.offset);
        putInteger(object, "length", section.range.length);
        appendRangeMeasure(object, section.measure, section.range.length);
        out += '}';
    });
    // The key is written with or without an overlay: null tells a reader that the file has none.
    putKey(line, "overlay");
    if (profile.hasOverlay) {
        JsonLine object{line.out};
        line.out += '{';
        putInteger(object, "offset", profile.overlay.range.offset);
        putInteger(object, "length", profile.overlay.range.length);
        appendRangeMeasure(object, profile.overlay.measure, profile.overlay.range.length);
        line.out += '}';
    } else {
        line.out += "null";
    }
    putKey(line, "without_overlay");
    JsonLine object{line.out};
    line.out += '{';
    // The length left once the overlay is taken off: a file of 10000 bytes with an overlay of 1500
    // gives 8500. The subtraction is unsigned, so it relies on the overlay lying within the
    // regions' total.
    appendRangeMeasure(object, profile.withoutOverlay, lastBlockEnd(profile) -
                                                           (profile.hasOverlay ? profile.overlay.range.length : 0));
    line.out += '}';
    putString(line, "format", formatName(profile.format));
    if (!profile.formatProblem.empty()) putString(line, "format_problem", profile.formatProblem);
}

}  // namespace

void putProfileFields(JsonLine& line, const ResultEntry& entry, const Settings&) {
    const FileProfile* profile = measurementOf(entry).profile;
    // A file without a profile still gets both keys, as null; the section fields are left out
    // altogether.
    if (!profile) {
        putNull(line, "profile");
        putNull(line, "regions");
        return;
    }
    putBlocks(line, *profile);
    putRegions(line, *profile);
    if (profile->format != ExecutableFormat::NONE) putSections(line, *profile);
}
