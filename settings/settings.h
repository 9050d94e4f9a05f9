// The run's options: created with defaults, filled once by the command-line
// parser, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class DensityMode { ABS = 1, CHI = 2 };

// The report's form: lines for people (the default, or bare with -d), JSON
// Lines for scripts (--json), or the listed paths each ended by a NUL byte
// (-0, for xargs -0).
enum class ReportForm { TEXT, JSON, PATHS };

constexpr std::int32_t BUILD_NUMBER = 42;

// The most threads a run measures with (-j takes 1 to this; the default, one
// per processor, is held to it too).
constexpr int MOST_WORKERS = 1024;

// The most shards a tree is split into (--shard I/N).
constexpr std::uint32_t MOST_SHARDS = 65536;

struct Settings {
    std::string target;
    std::string pathSeparator = "/";
    std::string includeSuffixes;  // star form, empty when off
    std::string excludeSuffixes;  // star form, empty when off
    std::string outputFile;       // empty: the console
    std::string htmlFile;         // --html: the page to write, empty when none
    std::int64_t maxLines = 0;    // 0: no cap
    double lowerLimit = 0.0;      // not above 0.0: off
    double printBelow = 0.0;      // not above 0.0: off
    bool recursive = false;
    bool includeExecutables = false;
    bool excludeExecutables = false;
    bool showAll = false;
    bool dataOnly = false;  // no text for people: also set by --json and -0
    DensityMode mode = DensityMode::ABS;
    int workers = 0;  // measuring threads (-j, 1 to MOST_WORKERS); 0: one per processor the run may use
    ReportForm form = ReportForm::TEXT;
    bool foundStatus = false;  // --found-status: exit status 3 when a listed file is a find
    bool profile = false;       // every file measured in blocks too (--profile, --rank block)
    bool showProfile = false;   // --profile: the reports show the blocks
    std::uint64_t profileBlockSize = 0;  // --profile=B; 0: the size each file's length picks
    bool rankByBlock = false;   // --rank block: sorted and judged by the lowest block
    bool unpack = false;        // --unpack: archives' members measured on their unpacked bytes
    bool members = false;       // --members: a zip-family file's members listed too
    bool rankByClass = false;   // --rank class: sorted by class, then by CHI
    bool showClass = false;     // --show-class: the text lines show class and container
    // --reuse: an earlier --json report of the same target and settings, whose
    // records stand in for the files that have not changed since; empty when
    // none.
    std::string reuseFile;
    bool changesOnly = false;  // --changes-only: the report tells only what changed
    // When the run began, by the clock that stamps files (host/clock.h): set
    // by the driver once the command line is read, before the first file.
    std::int64_t startedNs = 0;
    // --from-list FILE ("-": the standard input): the files to measure are
    // the names the list holds, in its order; `target` is then FILE.
    std::string fromList;
    // --shard I/N: of the files met, only those whose key falls in shard I
    // (0 to N-1) are read; `shardCount` 0: no shards.
    std::uint32_t shardIndex = 0;
    std::uint32_t shardCount = 0;
    // --merge: the shard reports named instead of a target, merged into the
    // report of one run.
    bool merge = false;
    std::vector<std::string> mergedReports;
};

// Whether the run lists members of archives (--members, --unpack): files
// that their own rules leave out are still read for their members.
inline bool listsMembers(const Settings& settings) { return settings.members || settings.unpack; }
