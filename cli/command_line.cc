#include "cli/command_line.h"

#include <array>
#include <cmath>
#include <limits>

#include "density/unpack.h"
#include "host/console.h"
#include "host/text.h"
#include "report/printable.h"
#include "report/problems.h"

namespace {

enum class Effect {
    SHOW_ALL, DATA_ONLY, LOWER_LIMIT, MAX_LINES, MODE, OUTPUT_FILE, PRINT_BELOW,
    RECURSIVE, INCLUDE_SUFFIXES, EXCLUDE_SUFFIXES, INCLUDE_EXECUTABLES, EXCLUDE_EXECUTABLES,
    WORKERS, SHOW_HELP, SHOW_LONG_HELP, SHOW_VERSION, JSON_RECORDS, PATH_LIST, FOUND_STATUS,
    HTML_FILE, PROFILE, RANK, SHOW_CLASS, REUSE, CHANGES_ONLY, FROM_LIST, SHARD, MERGE, MEMBERS, UNPACK,
};

// How an option takes its value.
enum class ValueForm {
    NONE,      // a flag: "--json=x" is a problem
    NEXT,      // the parameter behind it, which never begins with "-"
    ATTACHED,  // optional, written NAME=VALUE (--profile, --profile=64K)
    EITHER,    // NAME=VALUE or the parameter behind it, whatever it begins with
               // (--rank block, --rank=block): a wrong one is told as wrong
};

struct OptionRow {
    std::string_view name;
    ValueForm value;
    Effect effect;
    std::string_view helpLine;  // empty: not on the help screen
};

constexpr ValueForm FLAG = ValueForm::NONE;
constexpr ValueForm NEXT = ValueForm::NEXT;

// One table drives both the parser and the help screen's option lines. The
// help screen of -h keeps its fixed lines, so the options added to it later
// have none here; --help shows them (LONG_HELP_OPTION_LINES).
constexpr std::array<OptionRow, 31> OPTIONS{{
    {"-a", FLAG, Effect::SHOW_ALL, "options: -a .............. Show errors and empties, too"},
    {"-d", FLAG, Effect::DATA_ONLY, "         -d .............. Just output data"},
    {"-l", NEXT, Effect::LOWER_LIMIT, "         -l density ...... Lower than the given density"},
    {"-n", NEXT, Effect::MAX_LINES, "         -n number ....... Print number lines"},
    {"-m", NEXT, Effect::MODE,
     "         -m mode ......... Mode ABS (default) or CHI (for filesize > 100 Kb)"},
    {"-o", NEXT, Effect::OUTPUT_FILE, "         -o file ......... File to write output to"},
    {"-p", NEXT, Effect::PRINT_BELOW,
     "         -p density ...... Immediately print if lower than the given density"},
    {"-r", FLAG, Effect::RECURSIVE, "         -r ............... Walk recursively"},
    {"-s", NEXT, Effect::INCLUDE_SUFFIXES,
     "         -s suffix(es) ... Filetype(s) (i.e.: dll or dll,exe,...)"},
    {"-S", NEXT, Effect::EXCLUDE_SUFFIXES,
     "         -S suffix(es) ... Filetype(s) to ignore (i.e.: dll or dll,exe)"},
    {"-pe", FLAG, Effect::INCLUDE_EXECUTABLES,
     "         -pe ............. Include all portable executables by magic number"},
    {"-PE", FLAG, Effect::EXCLUDE_EXECUTABLES,
     "         -PE ............. Ignore all portable executables by magic number"},
    {"-j", NEXT, Effect::WORKERS, ""},
    {"-h", FLAG, Effect::SHOW_HELP, ""},
    {"--help", FLAG, Effect::SHOW_LONG_HELP, ""},
    {"--version", FLAG, Effect::SHOW_VERSION, ""},
    {"--json", FLAG, Effect::JSON_RECORDS, ""},
    {"-0", FLAG, Effect::PATH_LIST, ""},
    {"--print0", FLAG, Effect::PATH_LIST, ""},
    {"--found-status", FLAG, Effect::FOUND_STATUS, ""},
    {"--html", NEXT, Effect::HTML_FILE, ""},
    {"--profile", ValueForm::ATTACHED, Effect::PROFILE, ""},
    {"--rank", ValueForm::EITHER, Effect::RANK, ""},
    {"--members", FLAG, Effect::MEMBERS, ""},
    {"--unpack", FLAG, Effect::UNPACK, ""},
    {"--show-class", FLAG, Effect::SHOW_CLASS, ""},
    {"--reuse", NEXT, Effect::REUSE, ""},
    {"--changes-only", FLAG, Effect::CHANGES_ONLY, ""},
    // "-" names the standard input, so the value may be "-".
    {"--from-list", ValueForm::EITHER, Effect::FROM_LIST, ""},
    {"--shard", NEXT, Effect::SHARD, ""},
    {"--merge", FLAG, Effect::MERGE, ""},
}};

// The options that --help shows after those of the help screen, in its
// columns, and where the whole description is.
constexpr std::string_view LONG_HELP_OPTION_LINES[] = {
    "         -j number ....... Measure with this many threads (1 to 1024)",
    "         --json .......... Write the report as JSON Lines, for scripts",
    "         -0, --print0 .... Write only the listed paths, each ended by a NUL",
    "         --found-status .. Exit with status 3 when a listed file is a find",
    "         --profile[=B] ... Also measure in blocks of B bytes (--profile=64K)",
    "         --rank R ........ Rank by the whole file's density (file, the default)",
    "                           or its blocks' lowest CHI (block), or by class first",
    "                           (class: unexplained and damaged first, then by CHI)",
    "         --show-class .... Show each file's class and container before its path",
    "         --html file ..... Also write the report as one HTML page",
    "         --members ....... Also measure each zip member on its stored bytes",
    "         --unpack ........ Also measure the members of archives, unpacked",
    "         --reuse file .... Take unchanged files from this earlier --json report",
    "         --changes-only .. With --reuse, report only what changed since it",
    "         --from-list F ... Measure the files list F names (- : standard input),",
    "                           NUL-separated when it holds a NUL, else one a line",
    "         --shard I/N ..... Read only the files of shard I (0 to N-1) of N",
    "         --merge files ... Merge the --json reports of N shards into one report",
    "         -h .............. Show the help screen without these lines",
    "         --help .......... Show this help screen",
    "         --version ....... Show the program's version",
};
constexpr std::string_view MANUAL_LINE =
    "Manual:  man varnock (on Windows: README.txt, beside varnock.exe)";

// What the parse saw besides the settings, for the rules between options and
// for what is told about the command line.
struct Seen {
    bool dataOnly = false;  // -d itself, not implied by a report form
    bool json = false;
    bool pathList = false;
    // The parameters taken as the target, the empty ones left out: each one
    // replaces the one before.
    std::size_t targets = 0;
    std::size_t lastTargetIndex = 0;
    std::string firstReplaced;
    // A replaced target that stood right behind a bare --profile and reads
    // as a block size.
    std::string blockSizeAsTarget;
    // The report file or page named last (-o or --html) and its value, for
    // the hint when no target is left.
    std::string_view outputOption;
    std::string outputValue;
    // Every target given, in order (--merge takes them all); and the first
    // option given that chooses what the records hold, which a merge takes
    // from its shards instead.
    std::vector<std::string> allTargets;
    std::string_view recordsOption;
};

constexpr std::string_view CREDIT_LINE = "Byte-density scanner for packed and encrypted files";

std::string titleLine() { return "Varnock (Build " + std::to_string(BUILD_NUMBER) + ")"; }

// -j takes a whole number of threads, written in decimal digits alone.

// The number `text` gives, or 0 when it is no whole number from 1 to
// MOST_WORKERS.
int workerCount(std::string_view text) {
    if (text.empty()) return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long row of digits is given up early instead of
        // overflowing the int. Leading zeros do no harm: "007" gives 7, while "000" ends at 0 and
        // so counts as refused.
        if (value > MOST_WORKERS) return 0;
    }
    return value;
}

std::string workerCountProblem(std::string_view value) {
    const std::string wanted = " not a whole number from 1 to " + std::to_string(MOST_WORKERS);
    // An empty value would leave a hole in the sentence below, so it gets wording of its own.
    if (value.empty()) return "empty value is" + wanted;
    std::string reason = "value ";
    appendPrintable(reason, value);
    return reason + " is" + wanted;
}

// The row a parameter names, and for one written NAME=VALUE (long options
// alone) the value after the "=".
struct OptionMatch {
    const OptionRow* row = nullptr;
    bool attached = false;
    std::string_view value;
};

OptionMatch matchOption(std::string_view parameter) {
    const std::size_t equals =
        parameter.starts_with("--") ? parameter.find('=') : std::string_view::npos;
    const std::string_view name = parameter.substr(0, equals);
    for (const OptionRow& row : OPTIONS) {
        if (row.name != name) continue;
        if (equals == std::string_view::npos) return {&row, false, {}};
        return {&row, true, parameter.substr(equals + 1)};
    }
    return {};
}

// Folds the case of `text` alone, so `lowerWord` must be in lower case already.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    return lowerCase(text) == lowerWord;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view PROFILE_OPTION = "--profile";
// Larger block sizes would overflow when a small file's size is doubled.
constexpr std::uint64_t LARGEST_BLOCK_SIZE = std::uint64_t{1} << 50;

// The B of --profile=B: a decimal byte count from 1 up, with an optional K, M
// or G (times 1024, 1024^2, 1024^3). Answers 0 for anything else.
std::uint64_t parseBlockSize(std::string_view text) {
    // For "64K" the suffix sets the scale to 1024 and is cut off, and the answer is 64 * 1024 =
    // 65536. A lone "K" leaves no digits and gives 0.
    std::uint64_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': case 'K': scale = std::uint64_t{1} << 10; break;
            case 'm': case 'M': scale = std::uint64_t{1} << 20; break;
            case 'g': case 'G': scale = std::uint64_t{1} << 30; break;
            default: break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    // At most 16 digits stay below 10^16, so the sum in the loop cannot overflow 64 bits.
    if (text.empty() || text.size() > 16) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The limit is divided instead of the value multiplied, so the test itself cannot overflow.
    // With G the bound is 2^50 / 2^30 = 1048576: "1048576G" passes and "1048577G" gives 0.
    if (value == 0 || value > LARGEST_BLOCK_SIZE / scale) return 0;
    return value * scale;
}

// Only the last target is measured. So that a list of targets (a shell's
// wildcard) or a value written apart from its option (--profile 64K) is not
// lost without a word, one line tells what was not measured.
std::string replacedTargetsLine(const Settings& settings, const Seen& seen) {
    const std::size_t others = seen.targets - 2;
    std::string line = "varnock: ";
    appendPrintable(line, seen.firstReplaced);
    if (others > 0) {
        line += " and " + std::to_string(others) + (others == 1 ? " other target" : " other targets");
    }
    line += ": not measured";
    if (!seen.blockSizeAsTarget.empty()) {
        line += " (a block size is written --profile=";
        appendPrintable(line, seen.blockSizeAsTarget);
        line += ')';
    }
    line += "; only the last target is measured: ";
    appendPrintable(line, settings.target);
    return line;
}

// The parameter at `index` becomes the target; the one before is noted as
// replaced.
void takeTarget(const std::vector<std::string>& parameters, std::size_t index,
                Settings& settings, Seen& seen) {
    settings.target = parameters[index];
    seen.allTargets.push_back(parameters[index]);
    // An empty parameter names nothing that could be measured; when it is
    // last, no target is left, which is a problem of its own.
    if (parameters[index].empty()) return;
    if (seen.targets > 0) {
        const std::size_t replaced = seen.lastTargetIndex;
        if (seen.targets == 1) seen.firstReplaced = parameters[replaced];
        // A value never begins with "-", so what stands before is a bare
        // --profile, not the value of an option.
        const bool followsProfile = replaced > 0 && parameters[replaced - 1] == PROFILE_OPTION;
        if (seen.blockSizeAsTarget.empty() && followsProfile &&
            parseBlockSize(parameters[replaced]) != 0) {
            seen.blockSizeAsTarget = parameters[replaced];
        }
    }
    ++seen.targets;
    seen.lastTargetIndex = index;
}

void applyFlag(Effect effect, Settings& settings, Seen& seen) {
    switch (effect) {
        case Effect::SHOW_ALL: settings.showAll = true; break;
        case Effect::DATA_ONLY: settings.dataOnly = seen.dataOnly = true; break;
        case Effect::JSON_RECORDS: seen.json = true; break;
        case Effect::PATH_LIST: seen.pathList = true; break;
        case Effect::FOUND_STATUS: settings.foundStatus = true; break;
        case Effect::UNPACK: settings.unpack = true; break;
        case Effect::MEMBERS: settings.members = true; break;
        case Effect::CHANGES_ONLY: settings.changesOnly = true; break;
        case Effect::RECURSIVE: settings.recursive = true; break;
        case Effect::INCLUDE_EXECUTABLES: settings.includeExecutables = true; break;
        case Effect::EXCLUDE_EXECUTABLES: settings.excludeExecutables = true; break;
        // A bare --profile keeps a block size given before.
        case Effect::PROFILE: settings.profile = settings.showProfile = true; break;
        case Effect::SHOW_CLASS: settings.showClass = true; break;
        case Effect::MERGE: settings.merge = true; break;
        default: break;
    }
}

bool parseShard(std::string_view text, std::uint32_t& index, std::uint32_t& count);

// Why `value` does not do for the option of `effect`; empty when it does.
std::string valueProblem(Effect effect, std::string_view value) {
    std::string reason;
    std::uint32_t index = 0, count = 0;
    if (effect == Effect::WORKERS && workerCount(value) == 0) return workerCountProblem(value);
    if (effect == Effect::PROFILE && parseBlockSize(value) == 0) {
        reason = "the block size ";
        appendPrintable(reason, value);
        reason += " is not a whole number of bytes from 1 up (K, M, G allowed)";
    }
    if (effect == Effect::SHARD && !parseShard(value, index, count)) {
        reason = "value ";
        appendPrintable(reason, value);
        reason += " is not I/N, shard I of N, with I from 0 to N-1 (N from 1 to " +
                  std::to_string(MOST_SHARDS) + ")";
    }
    if (effect == Effect::FROM_LIST && value.empty()) reason = "empty value: no list named";
    // "-" alone is the standard input; anything else that begins with "-" is
    // an option standing where the list's name was forgotten (./-x names a
    // file so called).
    if (effect == Effect::FROM_LIST && value.starts_with('-') && value != "-") {
        reason = "value ";
        appendPrintable(reason, value);
        reason += " begins with \"-\"";
    }
    if (effect == Effect::RANK && value != "block" && value != "file" && value != "class") {
        reason = "value ";
        appendPrintable(reason, value);
        reason += " is none of block, class and file";
    }
    return reason;
}

void applyValue(Effect effect, std::string_view value, Settings& settings, Seen& seen) {
    switch (effect) {
        case Effect::LOWER_LIMIT: settings.lowerLimit = parseReal(value); break;
        case Effect::MAX_LINES: settings.maxLines = parseInteger(value); break;
        case Effect::MODE: {
            std::string mode = lowerCase(value);
            if (mode == "abs") settings.mode = DensityMode::ABS;
            if (mode == "chi") settings.mode = DensityMode::CHI;
            break;
        }
        case Effect::OUTPUT_FILE: settings.outputFile = value; break;
        case Effect::PRINT_BELOW: settings.printBelow = parseReal(value); break;
        case Effect::INCLUDE_SUFFIXES: settings.includeSuffixes = toStarForm(value); break;
        case Effect::EXCLUDE_SUFFIXES: settings.excludeSuffixes = toStarForm(value); break;
        case Effect::WORKERS: settings.workers = workerCount(value); break;
        case Effect::HTML_FILE: settings.htmlFile = value; break;
        case Effect::REUSE: settings.reuseFile = value; break;
        case Effect::FROM_LIST: settings.fromList = value; break;
        case Effect::SHARD: parseShard(value, settings.shardIndex, settings.shardCount); break;
        case Effect::PROFILE:
            applyFlag(effect, settings, seen);
            settings.profileBlockSize = parseBlockSize(value);
            break;
        case Effect::RANK:
            settings.rankByBlock = value == "block";
            settings.rankByClass = value == "class";
            // The lowest block is known only from the blocks.
            if (settings.rankByBlock) settings.profile = true;
            break;
        default: break;
    }
}

// The options that choose what the records hold: a merge takes them from
// the shards it merges.
bool shapesTheRecords(Effect effect) {
    switch (effect) {
        case Effect::SHOW_ALL: case Effect::LOWER_LIMIT: case Effect::MAX_LINES: case Effect::MODE:
        case Effect::RECURSIVE: case Effect::INCLUDE_SUFFIXES: case Effect::EXCLUDE_SUFFIXES:
        case Effect::INCLUDE_EXECUTABLES: case Effect::EXCLUDE_EXECUTABLES: case Effect::PROFILE:
        case Effect::RANK: return true;
        default: return false;
    }
}

// The options whose value names a file the run writes.
bool namesAnOutput(Effect effect) {
    return effect == Effect::OUTPUT_FILE || effect == Effect::HTML_FILE;
}

std::string_view outputWord(std::string_view option) {
    return option == "-o" ? "the report file (-o)" : "the page (--html)";
}

// The problem with `parameter`, shown as paths are shown; the help screen
// follows it.
ParsedCommandLine problemWith(std::string_view parameter, std::string_view reason) {
    return {CommandLineOutcome::PROBLEM, problemLine(parameter, reason)};
}

// A file named for -o or --html where the target was meant is the likeliest
// reason that none is left, so the line says what became of it.
ParsedCommandLine missingTarget(const Seen& seen) {
    std::string line = "varnock: no file or directory given";
    if (!seen.outputValue.empty()) {
        line += "; ";
        appendPrintable(line, seen.outputValue);
        line += " was taken as ";
        line += outputWord(seen.outputOption);
    }
    return {CommandLineOutcome::PROBLEM, line};
}

// Where the parse stops at an option without a problem.
bool endsTheParse(Effect effect, CommandLineOutcome& outcome) {
    switch (effect) {
        case Effect::SHOW_HELP: outcome = CommandLineOutcome::HELP; return true;
        case Effect::SHOW_LONG_HELP: outcome = CommandLineOutcome::LONG_HELP; return true;
        case Effect::SHOW_VERSION: outcome = CommandLineOutcome::VERSION; return true;
        default: return false;
    }
}

// Finds the value of the option `match` names, moving `index` past a value
// written apart. Answers why there is none that will do, empty when there is
// one or none is wanted (`given` then false).
std::string findValue(const std::vector<std::string>& parameters, std::size_t& index,
                      const OptionMatch& match, std::string_view& value, bool& given) {
    const ValueForm form = match.row->value;
    given = match.attached;
    value = match.value;
    if (match.attached || form == ValueForm::NONE || form == ValueForm::ATTACHED) return {};
    if (++index == parameters.size()) return "value missing";
    given = true;
    value = parameters[index];
    if (form == ValueForm::NEXT && value.starts_with('-')) {
        std::string reason = "value ";
        appendPrintable(reason, value);
        return reason + " begins with \"-\"";
    }
    return {};
}

// Reads one option and its value into `settings`; answers the problem, or
// the outcome where the parse stops, in `stop` (left MEASURE to go on).
void readOption(const std::vector<std::string>& parameters, std::size_t& index,
                Settings& settings, Seen& seen, ParsedCommandLine& stop) {
    const std::string& parameter = parameters[index];
    const OptionMatch match = matchOption(parameter);
    if (!match.row || (match.attached && match.row->value == ValueForm::NEXT)) {
        stop = problemWith(parameter, "unknown option");
        return;
    }
    if (match.attached && match.row->value == ValueForm::NONE) {
        stop = problemWith(parameter, "the option takes no value");
        return;
    }
    const Effect effect = match.row->effect;
    if (endsTheParse(effect, stop.outcome)) return;
    if (shapesTheRecords(effect) && seen.recordsOption.empty()) seen.recordsOption = match.row->name;
    std::string_view value;
    bool given = false;
    std::string problem = findValue(parameters, index, match, value, given);
    if (problem.empty() && given) problem = valueProblem(effect, value);
    if (!problem.empty()) {
        stop = problemWith(match.row->name, problem);
        return;
    }
    if (!given) {
        applyFlag(effect, settings, seen);
        return;
    }
    applyValue(effect, value, settings, seen);
    if (namesAnOutput(effect)) {
        seen.outputOption = match.row->name;
        seen.outputValue = value;
    }
}

// The rules between options, once every one is read.
ParsedCommandLine finishParse(Settings& settings, const Seen& seen) {
    if (seen.json && seen.dataOnly) return problemWith("--json", "cannot be used with -d");
    if (seen.json && seen.pathList) return problemWith("--json", "cannot be used with -0");
    // The page would replace the report it was written beside.
    if (!settings.htmlFile.empty() && settings.htmlFile == settings.outputFile) {
        return problemWith("--html", "names the same file as -o");
    }
    if (settings.unpack && !unpackAvailable()) {
        return problemWith("--unpack", "this program was built without an archive library");
    }
    if (settings.changesOnly && settings.reuseFile.empty()) {
        return problemWith("--changes-only", "needs --reuse");
    }
    // A record taken from the earlier report carries no blocks.
    if (!settings.reuseFile.empty() && settings.profile) {
        return problemWith("--reuse", settings.rankByBlock ? "cannot be used with --rank block"
                                                           : "cannot be used with --profile");
    }
    // The earlier report is replaced only by one that can take its place.
    if (!settings.reuseFile.empty() && settings.htmlFile == settings.reuseFile) {
        return problemWith("--html", "names the same file as --reuse");
    }
    if (!settings.reuseFile.empty() && settings.outputFile == settings.reuseFile &&
        (!seen.json || settings.changesOnly)) {
        return problemWith("-o", seen.json ? "names the same file as --reuse, which a report of "
                                             "the changes alone would replace"
                                           : "names the same file as --reuse, which only a --json "
                                             "report may replace");
    }
    if (settings.changesOnly && seen.pathList) {
        return problemWith("--changes-only", "cannot be used with -0");
    }
    // An earlier report's records hold no archive's member map.
    if (!settings.reuseFile.empty() && settings.members) {
        return problemWith("--reuse", "cannot be used with --members");
    }
    // An earlier report's records hold no archive's members either.
    if (!settings.reuseFile.empty() && settings.unpack) {
        return problemWith("--reuse", "cannot be used with --unpack");
    }
    // A shard's report lists part of the files; a merge reads no files.
    if (!settings.reuseFile.empty() && (settings.merge || settings.shardCount != 0)) {
        return problemWith("--reuse", settings.merge ? "cannot be used with --merge"
                                                     : "cannot be used with --shard");
    }
    if (settings.merge) {
        if (!settings.fromList.empty()) return problemWith("--merge", "cannot be used with --from-list");
        if (settings.shardCount != 0) return problemWith("--merge", "cannot be used with --shard");
        if (!seen.recordsOption.empty()) {
            return problemWith(seen.recordsOption,
                               "cannot be used with --merge, which takes the shards' own");
        }
        if (seen.allTargets.empty()) {
            return {CommandLineOutcome::PROBLEM, "varnock: --merge: no shard report given"};
        }
        settings.mergedReports = seen.allTargets;
    } else if (!settings.fromList.empty()) {
        if (seen.targets > 0) return problemWith("--from-list", "cannot be used with a target");
        settings.target = settings.fromList;
    }
    if (settings.shardCount != 0 && settings.profile) {
        // The blocks of a profile do not travel in a shard's records.
        return problemWith("--shard", "cannot be used with --profile or --rank block");
    }
    if (settings.target.empty()) return missingTarget(seen);
    if (seen.json || seen.pathList) {
        settings.form = seen.json ? ReportForm::JSON : ReportForm::PATHS;
        // Both are for other programs: no banner, no progress, no immediate
        // line, no header on the standard output.
        settings.dataOnly = true;
    }
    ParsedCommandLine parsed;
    if (seen.targets > 1 && !settings.merge) parsed.errorLine = replacedTargetsLine(settings, seen);
    return parsed;
}

// The length of the decimal number at the start of `text`: white space, a
// sign, digits with an optional point, an optional exponent. 0 when the text
// begins with no number (so "inf", "nan" and "0x10"'s "x10" are not read).
std::size_t decimalPrefixLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counts the digits on both sides of the point together, so "5." and ".5" are numbers but "."
    // and "+" are not.
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is tried with an index of its own, and i moves on only when a digit is
        // found. So "2e3x" has length 3, while "1e+" has length 1 and the "e+" is left over.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j])) ++j;
            i = j;
        }
    }
    return i;
}

// "I/N" in decimal digits alone: shard I of N, I from 0 to N-1.
bool parseShard(std::string_view text, std::uint32_t& index, std::uint32_t& count) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto number = [](std::string_view digits, std::uint32_t& value) {
        if (digits.empty() || digits.size() > 6) return false;
        value = 0;
        for (char c : digits) {
            if (!isDigit(c)) return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        return true;
    };
    std::uint32_t i = 0, n = 0;
    if (!number(text.substr(0, slash), i) || !number(text.substr(slash + 1), n)) return false;
    if (n == 0 || n > MOST_SHARDS || i >= n) return false;
    index = i;
    count = n;
    return true;
}

// The 99 is above every base parseInteger uses, so a character that is no digit ends its loop by
// the same test as a digit too large for the base.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

// Splits at spaces, with double quotes around tokens that hold spaces, and drops the first token,
// the program's own name.
std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    const std::size_t end = commandLine.size();
    for (;;) {
        while (i < end && commandLine[i] == ' ') ++i;
        if (i < end && commandLine[i] == '"') {
            // A quote counts only at the start of a token; inside one it is ordinary text. A
            // missing closing quote takes everything up to the end, and "" gives an empty token.
            std::size_t close = commandLine.find('"', i + 1);
            if (close == std::string_view::npos) close = end;
            tokens.emplace_back(commandLine.substr(i + 1, close - i - 1));
            // Without the test for the end, an unclosed quote would put i one past it. Text right
            // behind a closing quote starts a new token.
            i = close == end ? end : close + 1;
            continue;
        }
        if (i >= end) break;
        std::size_t stop = commandLine.find(' ', i);
        if (stop == std::string_view::npos) stop = end;
        tokens.emplace_back(commandLine.substr(i, stop - i));
        i = stop;
    }
    // An empty command line has no first token to erase, and erasing from an empty vector is
    // undefined.
    if (!tokens.empty()) tokens.erase(tokens.begin());
    return tokens;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& parameters,
                                   Settings& settings) {
    if (parameters.empty()) return missingTarget(Seen{});
    Seen seen;
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        if (!parameters[index].starts_with('-')) {
            takeTarget(parameters, index, settings, seen);
            continue;
        }
        ParsedCommandLine stop;
        readOption(parameters, index, settings, seen, stop);
        if (stop.outcome != CommandLineOutcome::MEASURE) return stop;
    }
    return finishParse(settings, seen);
}

void tellCommandLine(const ParsedCommandLine& parsed) {
    if (!parsed.errorLine.empty()) printError(parsed.errorLine);
    switch (parsed.outcome) {
        case CommandLineOutcome::PROBLEM:
        case CommandLineOutcome::HELP: printHelp(); break;
        case CommandLineOutcome::LONG_HELP: printLongHelp(); break;
        case CommandLineOutcome::VERSION: printVersion(); break;
        case CommandLineOutcome::MEASURE: break;
    }
}

// "dll,EXE" becomes "*dll*exe*": every suffix stands between two stars, the first and the last
// included. An empty list gives "**".
std::string toStarForm(std::string_view list) {
    std::string starForm(1, '*');
    starForm += lowerCase(list);
    starForm += '*';
    for (char& c : starForm) {
        if (c == ',') c = '*';
    }
    return starForm;
}

// Reads an optional sign, then "$" for hexadecimal or "%" for binary, then digits up to the first
// character that is none: "-$10" is -16, "%102" is 2 and "12ab" is 12. Without digits the answer
// is 0.
std::int64_t parseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') base = 16, ++i;
    else if (i < text.size() && text[i] == '%') base = 2, ++i;
    std::uint64_t value = 0;  // unsigned, so overflow wraps instead of being undefined
    for (; i < text.size(); ++i) {
        int digit = digitValue(text[i]);
        if (digit >= base) break;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // Negating in unsigned arithmetic wraps to the two's complement pattern, so the smallest
    // 64-bit number can be read too, where negating a signed value would overflow.
    if (negative) value = 0 - value;
    return static_cast<std::int64_t>(value);
}

double parseReal(std::string_view text) {
    // The two words must be the whole text, and infinity needs its plus sign: plain "infinity"
    // begins with no number and gives 0.
    if (equalsIgnoringCase(text, "+infinity")) return std::numeric_limits<double>::infinity();
    if (equalsIgnoringCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t length = decimalPrefixLength(text);
    if (length == 0) return 0.0;
    // Passes on just the part measured as a number, so trailing text does no harm: "1.5kb" gives
    // 1.5.
    return textToReal(std::string(text.substr(0, length)));
}

namespace {

// The help screen down to its last option line.
void printHelpHead() {
    printLine("");
    printLine(titleLine());
    printLine("");
    printLine(CREDIT_LINE);
    printLine("");
    printLine("Syntax: varnock [options] file_or_directory");
    printLine("");
    for (const OptionRow& row : OPTIONS) {
        if (!row.helpLine.empty()) printLine(row.helpLine);
    }
}

// The help screen's note and modes.
void printHelpTail() {
    printLine("");
    printLine("Note:    Packed and/or encrypted data usually has a much higher density than");
    printLine("         normal data (like text or executable binaries).");
    printLine("");
    printLine("Modes:   ABS ... Computes the average distance from the ideal quantity for each");
    printLine("                 byte-state according to the overall byte-quantity of the");
    printLine("                 evaluated file.");
    printLine("                 Typical ABS-density for a packed file: < 0.1");
    printLine("                 Typical ABS-density for a normal file: > 0.9");
    printLine("");
    printLine("         CHI ... Just the same as ABS but actually squaring each distance.");
    printLine("                 Typical CHI-density for a packed file: < 100.0");
    printLine("                 Typical CHI-density for a normal file: > 1000.0");
}

}  // namespace

void printHelp() {
    printHelpHead();
    printHelpTail();
}

void printLongHelp() {
    printHelpHead();
    for (std::string_view line : LONG_HELP_OPTION_LINES) printLine(line);
    printHelpTail();
    printLine("");
    printLine(MANUAL_LINE);
}

void printBanner() {
    printLine("");
    printLine(titleLine());
    printLine("");
    printLine(CREDIT_LINE);
    printLine("");
}

void printVersion() {
    // VARNOCK_VERSION must be a string literal, because it is joined to its neighbours at compile
    // time.
    printLine("Varnock " VARNOCK_VERSION " (Build " + std::to_string(BUILD_NUMBER) + ")");
}
