// The option parser on any list of parameters (the input cut at NUL bytes).
// What must hold: the help screen shows exactly when the parser stops for
// anything but --version, and a problem is told in one line; a
// target or a value never begins with "-" (but for "--from-list -", the
// standard input); and after parameters that parse,
// an appended option takes the parameter behind it as its value exactly when
// that does not begin with "-", never as another option.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "settings/settings.h"
#include "fuzz/require.h"
#include "host/fake/fake_host.h"

namespace {

std::vector<std::string> parametersOf(std::string_view input) {
    std::vector<std::string> parameters;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = input.find('\0', start);
        parameters.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) return parameters;
        start = end + 1;
    }
}

const std::string& helpText() {
    static const std::string text = [] {
        fake::reset();
        printHelp();
        return fake::consoleOutput();
    }();
    return text;
}

const std::string& longHelpText() {
    static const std::string text = [] {
        fake::reset();
        printLongHelp();
        return fake::consoleOutput();
    }();
    return text;
}

const std::string& versionText() {
    static const std::string text = [] {
        fake::reset();
        printVersion();
        return fake::consoleOutput();
    }();
    return text;
}

// Parses on a fresh console; answers whether the run goes on to measure.
bool parse(const std::vector<std::string>& parameters, Settings& settings) {
    fake::reset();
    const ParsedCommandLine parsed = parseCommandLine(parameters, settings);
    require(fake::consoleOutput().empty() && fake::errorOutput().empty(), "the parser prints nothing");
    tellCommandLine(parsed);
    const CommandLineOutcome outcome = parsed.outcome;
    const bool measure = outcome == CommandLineOutcome::MEASURE;
    const bool version = outcome == CommandLineOutcome::VERSION;
    const std::string& console = fake::consoleOutput();
    const bool help =
        outcome == CommandLineOutcome::HELP || outcome == CommandLineOutcome::LONG_HELP;
    require(console == (measure ? "" : version ? versionText() : helpText()) ||
                (help && console == longHelpText()),
            "the help screen shows exactly when the parser stops for anything but --version");
    const std::string& errors = fake::errorOutput();
    const bool oneLine = errors.ends_with('\n') && errors.find('\n') == errors.size() - 1;
    require(outcome != CommandLineOutcome::PROBLEM || oneLine,
            "a problem is told in exactly one line");
    // A run that goes on tells at most that targets were replaced.
    require(!measure || errors.empty() || oneLine, "a measuring run tells at most one line");
    require((!help && !version) || errors.empty(), "help and version tell nothing");
    return measure;
}

bool isValue(const std::string& text) { return !text.starts_with('-'); }

void checkSettings(const Settings& settings, bool measure) {
    require(!measure || !settings.target.empty(), "a run that measures has a target");
    // "--from-list -" reads the list from the standard input.
    const bool standardInput = settings.fromList == "-" && settings.target == "-";
    require(settings.target.empty() || isValue(settings.target) || standardInput,
            "no option is read as the target");
    require(settings.outputFile.empty() || isValue(settings.outputFile),
            "no option is read as the report file");
    for (const std::string* list : {&settings.includeSuffixes, &settings.excludeSuffixes}) {
        require(list->empty() || (list->size() >= 2 && (*list)[1] != '-'),
                "no option is read as a suffix list");
    }
}

// `parameters` parsed; now `option` `value` is appended.
void checkAppendedOption(const std::vector<std::string>& parameters, const Settings& before,
                         const std::string& option, const std::string& value) {
    std::vector<std::string> longer = parameters;
    longer.push_back(option);
    longer.push_back(value);
    Settings after;
    const bool measure = parse(longer, after);
    // -o and --html naming one file is a command-line problem of its own.
    const bool namesThePage = option == "-o" && !before.htmlFile.empty() && before.htmlFile == value;
    require(measure == (isValue(value) && !namesThePage),
            "an appended option takes a value exactly when it is one");
    if (!measure) return;
    require(after.target == before.target, "an option's value is not the target");
    if (option == "-o") require(after.outputFile == value, "-o takes the parameter behind it");
    if (option == "-s") {
        require(after.includeSuffixes == toStarForm(value), "-s takes the parameter behind it");
    }
    if (option == "-n") require(after.maxLines == parseInteger(value), "-n takes the parameter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    helpText();
    const std::vector<std::string> all =
        parametersOf({reinterpret_cast<const char*>(data), size});
    const std::string probe = all.back();
    const std::vector<std::string> parameters(all.begin(), all.end() - 1);
    Settings settings;
    const bool measure = parse(parameters, settings);
    checkSettings(settings, measure);
    if (!measure) return 0;
    // A merge takes its rules from the shards, and -o may name the --reuse
    // report only in some forms: their own tests cover those.
    if (!settings.merge && settings.reuseFile.empty()) {
        for (const char* option : {"-o", "-s", "-n"}) {
            checkAppendedOption(parameters, settings, option, probe);
        }
    }
    std::vector<std::string> withTarget = parameters;
    withTarget.push_back(probe);
    Settings after;
    const bool measureAfter = parse(withTarget, after);
    // With --from-list the list names the files, and a target besides is a
    // problem; with --merge the plain parameters are the shard reports.
    const bool takesTarget = settings.fromList.empty() && !settings.merge;
    if (isValue(probe) && !probe.empty() && takesTarget) {
        require(measureAfter && after.target == probe, "the last plain parameter is the target");
    }
    return 0;
}
