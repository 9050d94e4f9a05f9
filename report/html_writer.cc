#include "report/html_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "density/executable.h"
#include "density/file_class.h"
#include "density/profile.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/text.h"
#include "report/html_page.h"
#include "report/json.h"
#include "report/utf8.h"
#include "settings/measurement.h"
#include "settings/member_name.h"

namespace {

// The data leaves in pieces of about this many bytes.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

constexpr std::string_view LEVEL_DIGITS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void appendEscapedCharacter(std::string& out, unsigned code) {
    constexpr std::string_view HEX = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(code >> shift) & 15];
}

// A number in the shortest form that reads back to the same double; null
// for what JSON cannot hold.
void appendNumber(std::string& out, double value) {
    if (std::isfinite(value)) appendJsonNumber(out, value);
    else out += "null";
}

// Six significant digits, for the figures that the page only shows (region
// and section measures): a million profiled files stay a compact text.
void appendShownNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
    out.append(digits, result.ptr);
}

void appendInteger(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

char statusLetter(MeasureStatus status) {
    switch (status) {
        case MeasureStatus::OK: return 'o';
        case MeasureStatus::EMPTY: return 'e';
        // The page tells a member left unread as one that could not be read.
        case MeasureStatus::ERROR:
        case MeasureStatus::LIMIT:
        case MeasureStatus::ENCRYPTED: return 'x';
    }
    return 'x';
}

// The verdict as one letter, "-" where there is none (not measured, or too
// short for the test to hold).
char verdictLetter(Verdict verdict) {
    switch (verdict) {
        case Verdict::NONE: return '-';
        case Verdict::STRUCTURED: return 's';
        case Verdict::UNIFORM: return 'u';
        case Verdict::RANDOM: return 'r';
    }
    return '-';
}

char classLetter(FileClass fileClass) {
    switch (fileClass) {
        case FileClass::CONSTANT: return 'c';
        case FileClass::STRUCTURED: return 's';
        case FileClass::COMPRESSED: return 'z';
        case FileClass::ENCRYPTED: return 'e';
        case FileClass::UNEXPLAINED: return 'u';
        case FileClass::DAMAGED: return 'd';
        case FileClass::NONE: break;
    }
    return '-';
}

char regionLetter(BlockClass blockClass) {
    switch (blockClass) {
        case BlockClass::RANDOM: return 'r';
        case BlockClass::UNIFORM: return 'u';
        case BlockClass::CONSTANT: return 'c';
        case BlockClass::STRUCTURED: return 's';
        case BlockClass::COMPRESSED: return 'z';
        case BlockClass::SHORT: return 'h';
    }
    return 's';
}

// offset,length,abs,chi of a named range or the overlay.
void appendRangeFields(std::string& out, const FileRange& range, const RangeMeasure& measure) {
    appendInteger(out, range.offset);
    out += ',';
    appendInteger(out, range.length);
    out += ',';
    appendShownNumber(out, measure.abs);
    out += ',';
    appendShownNumber(out, measure.chi);
}

// What the page draws of a file's profile (the keys are short: there is one
// of these for every profiled file):
//   "b": the block size; "l": every block's CHI as a level (profileLevel),
//   from which the page also draws the row's strip; "k": every block's class
//   as its region's letter, which colours the bars and the strip; "r": the regions as
//   [offset,length,class letter,chi_min,chi_max]; for ELF and PE files "f":
//   the format, "s": the sections as [name,offset,length,abs,chi], "o": the
//   overlay as [offset,length,abs,chi] or null, "w": [abs,chi] without the
//   overlay, and "p": what is wrong with the headers, when something is.
void appendProfileDetail(std::string& out, const FileProfile& profile) {
    out += "{\"b\":";
    appendInteger(out, profile.blockSize);
    out += ",\"l\":\"";
    for (const BlockMeasure& block : profile.blocks) out += profileLevel(block.chi);
    // Each block's class, as the regions have it (the last block may be
    // short).
    out += "\",\"k\":\"";
    for (const BlockMeasure& block : profile.blocks) out += regionLetter(block.blockClass);
    out += "\",\"r\":[";
    for (std::size_t i = 0; i < profile.regions.size(); ++i) {
        const Region& region = profile.regions[i];
        if (i != 0) out += ',';
        out += '[';
        appendInteger(out, region.offset);
        out += ',';
        appendInteger(out, region.length);
        out += ",\"";
        out += regionLetter(region.blockClass);
        out += "\",";
        appendShownNumber(out, region.chiMin);
        out += ',';
        appendShownNumber(out, region.chiMax);
        out += ']';
    }
    out += ']';
    if (profile.format != ExecutableFormat::NONE) {
        out += ",\"f\":";
        appendPageText(out, formatName(profile.format));
        out += ",\"s\":[";
        for (std::size_t i = 0; i < profile.sections.size(); ++i) {
            const MeasuredRange& section = profile.sections[i];
            if (i != 0) out += ',';
            out += '[';
            appendPageText(out, section.range.name);
            out += ',';
            appendRangeFields(out, section.range, section.measure);
            out += ']';
        }
        out += "],\"o\":";
        if (profile.hasOverlay) {
            out += '[';
            appendRangeFields(out, profile.overlay.range, profile.overlay.measure);
            out += ']';
        } else {
            out += "null";
        }
        out += ",\"w\":[";
        appendShownNumber(out, profile.withoutOverlay.abs);
        out += ',';
        appendShownNumber(out, profile.withoutOverlay.chi);
        out += ']';
        if (!profile.formatProblem.empty()) {
            out += ",\"p\":";
            appendPageText(out, profile.formatProblem);
        }
    }
    out += '}';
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

void appendHeaderFields(std::string& out, const std::vector<const ResultEntry*>& listed,
                        const Settings& settings) {
    out += "{\"schema\":1,\"program\":\"varnock\",\"version\":\"" VARNOCK_VERSION "\",\"mode\":";
    out += settings.mode == DensityMode::CHI ? "\"chi\"" : "\"abs\"";
    out += ",\"target\":";
    appendPageText(out, settings.target);
    out += ",\"separator\":";
    appendPageText(out, settings.pathSeparator);
    // The block size asked for; 0 when each file's length picks its own.
    out += ",\"block_size\":";
    if (settings.showProfile) appendInteger(out, settings.profileBlockSize);
    else out += "null";
    RecordTally tally;
    for (const ResultEntry* entry : listed) countRecord(tally, measurementOf(*entry));
    out += ",\"summary\":{\"files\":";
    appendInteger(out, tally.files);
    out += ",\"ok\":";
    appendInteger(out, tally.ok);
    out += ",\"empty\":";
    appendInteger(out, tally.empty);
    out += ",\"errors\":";
    appendInteger(out, tally.errors);
    out += ",\"bytes\":";
    appendInteger(out, tally.bytes);
    out += '}';
}

const FileProfile* profileOf(const ResultEntry& entry) {
    const FileProfile* profile = measurementOf(entry).profile;
    return profile && !profile->blocks.empty() ? profile : nullptr;
}

// The profile of each profiled file, by the file's place in the list.
void appendProfiles(DataWriter& data, const std::vector<const ResultEntry*>& listed) {
    data.out += ",\"profiles\":{";
    bool first = true;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const FileProfile* profile = profileOf(*listed[i]);
        if (!profile) continue;
        if (!first) data.out += ',';
        first = false;
        data.out += '"';
        appendInteger(data.out, i);
        data.out += "\":";
        appendProfileDetail(data.out, *profile);
        data.maybeSend();
    }
    data.out += '}';
}

// The listed files as columns: one array per field, one entry per file, and
// the directories once each, so a million files stay a compact text.
void appendFiles(DataWriter& data, const std::vector<const ResultEntry*>& listed,
                 const Settings& settings) {
    std::vector<std::string_view> dirs;
    std::vector<std::uint32_t> dirOf(listed.size());
    std::vector<std::string_view> nameOf(listed.size());
    std::unordered_map<std::string_view, std::uint32_t> dirNumber;
    // A member is listed under its archive, which stands in the place of its
    // directory: "a/b.zip!/" holds "inner/c.dex" (the texts of the members'
    // paths live here while the page is made).
    std::deque<std::string> memberTexts;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        std::string_view path = entryPath(*listed[i]);
        if (isMemberPath(path) ||
            (settings.members && path.find(MEMBER_SEPARATOR) != std::string_view::npos)) {
            std::string& text = memberTexts.emplace_back();
            showMemberPath(path, settings.members, [&](std::string_view part) { text += part; });
            // (a mark stands in for a byte: the archive's text is as long)
            const std::size_t archiveEnd = isMemberPath(path) ? outerPathOf(path).size() : 0;
            path = text;
            if (archiveEnd > 0) {
                const std::size_t cut = archiveEnd + MEMBER_SEPARATOR.size();
                const auto [place, added] = dirNumber.try_emplace(path.substr(0, cut),
                                                                  static_cast<std::uint32_t>(dirs.size()));
                if (added) dirs.push_back(path.substr(0, cut));
                dirOf[i] = place->second;
                nameOf[i] = path.substr(cut);
                continue;
            }
        }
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
    for (const ResultEntry* entry : listed) data.out += statusLetter(measurementOf(*entry).status);
    data.out += "\",\"verdict\":\"";
    for (const ResultEntry* entry : listed) data.out += verdictLetter(verdictOf(measurementOf(*entry)));
    data.out += "\",\"class\":\"";
    for (const ResultEntry* entry : listed) data.out += classLetter(measurementOf(*entry).fileClass);
    data.out += '"';
    // The container's name, "NAME (invalid)" where its structure fails, or
    // null.
    data.array("container", listed.size(), [&](std::size_t i) {
        const ContainerFacts* container = measurementOf(*listed[i]).container;
        if (!container) {
            data.out += "null";
            return;
        }
        std::string name = container->name;
        if (!container->valid) name += " (invalid)";
        appendPageText(data.out, name);
    });
    data.maybeSend();
    // Both densities (the page shows the one -m chose and names the other);
    // null where the file was not measured.
    for (const DensityMode mode : {DensityMode::ABS, DensityMode::CHI}) {
        data.array(mode == DensityMode::ABS ? "abs" : "chi", listed.size(), [&](std::size_t i) {
            const Measurement measurement = measurementOf(*listed[i]);
            if (measurement.status == MeasureStatus::OK) appendNumber(data.out, densityIn(measurement, mode));
            else data.out += "null";
        });
    }
    data.array("size", listed.size(), [&](std::size_t i) {
        const Measurement measurement = measurementOf(*listed[i]);
        if (measurement.status == MeasureStatus::OK) appendInteger(data.out, measurement.size);
        else data.out += "null";
    });
    if (settings.showProfile) appendProfiles(data, listed);
}

// The changes in the order of their records: [kind, path] and for a rename
// [kind, path, its earlier path].
void appendChanges(DataWriter& data, const std::vector<Change>& changes) {
    data.array("changes", changes.size(), [&](std::size_t i) {
        const Change& change = changes[i];
        data.out += "[\"";
        data.out += changeWord(change.kind);
        data.out += "\",";
        appendPageText(data.out, change.now ? entryPath(*change.now) : change.was->path);
        if (change.kind == ChangeKind::RENAMED) {
            data.out += ',';
            appendPageText(data.out, change.was->path);
        }
        data.out += ']';
    });
}

// The page goes to its file here and nowhere else. A file of
// createForWriting takes the place of its name only when finishFile has
// written it whole, so an interrupted run never leaves a page that looks
// complete, and a failed one leaves the old page.
// A page of part of the files is left unfinished, for the end of the run to
// put under NAME.partial.
int writePageFile(const std::string& name, ReportFile& state,
                  const std::function<void(const PageSink&)>& compose) {
    const FileHandle file = createForWriting(name);
    if (file == NO_FILE) return lastFailure();
    state.unfinished = true;
    // writeLine ends each piece with CR LF: white space between two tokens of
    // the data, or after a tag.
    compose([&](std::string_view piece) { writeLine(file, piece); });
    if (!state.whole) return FAILURE_NONE;
    state.unfinished = false;
    return finishFile(file);
}

}  // namespace

void appendPageText(std::string& out, std::string_view text) {
    if (!isWellFormedUtf8(text)) {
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

void composeHtmlPage(const ResultList& list, const Settings& settings,
                     const std::vector<ToldProblem>& problems, const PageSink& sink,
                     const std::vector<Change>* changes) {
    sink(PAGE_HEAD);
    std::vector<const ResultEntry*> listed;
    visitListedEntries(list, settings, [&](const ResultEntry& entry) { listed.push_back(&entry); });
    DataWriter data{sink, {}};
    appendHeaderFields(data.out, listed, settings);
    data.array("problems", problems.size(), [&](std::size_t i) {
        const ToldProblem& problem = problems[i];
        data.out += '[';
        appendPageText(data.out, problem.path);
        data.out += ',';
        appendPageText(data.out, problem.failure != FAILURE_NONE ? systemErrorTextUtf8(problem.failure)
                                                                : problem.reason);
        data.out += ']';
    });
    appendFiles(data, listed, settings);
    if (changes) appendChanges(data, *changes);
    data.out += '}';
    data.finish();
    if (changes) sink(PAGE_CHANGES_SCRIPT);
    sink(PAGE_TAIL);
}

void writeHtmlReport(const ResultList& list, const Settings& settings, Problems& problems) {
    ReportFile whole;
    writeHtmlReport(list, settings, problems, whole);
}

void writeHtmlReport(const ResultList& list, const Settings& settings, Problems& problems,
                     ReportFile& state, const std::vector<Change>* changes) {
    // A file that this run has read (the driver watches the page's name) is
    // a sample under analysis and is never replaced.
    if (watchedFileWasRead(settings.htmlFile)) {
        reportProblemText(problems, settings.htmlFile, "this run measured it; no page is written");
        return;
    }
    const int failure = writePageFile(settings.htmlFile, state, [&](const PageSink& sink) {
        composeHtmlPage(list, settings, toldProblems(problems), sink, changes);
    });
    if (failure != FAILURE_NONE) {
        reportOutputProblem(problems, settings.htmlFile, "cannot write the page (--html)", failure);
    }
}
