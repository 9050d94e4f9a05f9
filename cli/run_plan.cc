#include "cli/run_plan.h"

#include <algorithm>
#include <cstdint>

#include "density/unpack.h"
#include "host/processors.h"
#include "host/threads.h"

namespace {

// Under an address-space limit the measuring threads take at most an eighth
// of it, so that the results, which grow with the tree, keep the rest: each
// costs its stack, its buffer and its share of the window and of the
// directories read ahead, about this much.
constexpr std::uint64_t BYTES_PER_THREAD = std::uint64_t{256} << 10;
constexpr std::uint64_t SHARE_OF_THE_LIMIT = 8;

int threadsTheLimitAllows() {
    const std::uint64_t limit = addressSpaceLimit();
    if (limit == NO_ADDRESS_SPACE_LIMIT) return MOST_WORKERS;
    const std::uint64_t threads = limit / SHARE_OF_THE_LIMIT / BYTES_PER_THREAD;
    return static_cast<int>(std::clamp<std::uint64_t>(threads, 1, MOST_WORKERS));
}

bool writesRecords(const Settings& settings) { return settings.form == ReportForm::JSON; }

bool writesPage(const Settings& settings) { return !settings.htmlFile.empty(); }

bool writesRecordsOrPage(const Settings& settings) {
    return writesRecords(settings) || writesPage(settings);
}

MeasureOptions measureOptions(const Settings& settings, int threads) {
    MeasureOptions options;
    options.threads = threads;
    // The records and the page show the entropy and p; --found-status looks
    // at the verdict.
    options.withVerdict = writesRecordsOrPage(settings) || settings.foundStatus;
    // Only the records tell what was measured.
    // The records tell it, and --reuse compares it with the earlier report's.
    options.withIdentity = writesRecords(settings) || !settings.reuseFile.empty();
    options.blockSize = settings.profileBlockSize;
    // The text report shows a profile's blocks alone: an executable's
    // sections are for the records and the page.
    options.withSections = settings.showProfile && writesRecordsOrPage(settings);
    // Only the records show each block's p; the verdicts are the same
    // without it.
    options.withTails = settings.showProfile && writesRecords(settings);
    options.withMembers = settings.members;
    // The records and the page show every file's class, --show-class and
    // --rank class read it, and --reuse tells a file whose class turned
    // random, whatever the report.
    options.withClass = writesRecordsOrPage(settings) || settings.showClass || settings.rankByClass ||
                        !settings.reuseFile.empty();
    return options;
}

}  // namespace

int measuringThreads(int workers) {
    return std::clamp(workers >= 1 ? workers : availableProcessors(), 1, threadsTheLimitAllows());
}

RunPlan makeRunPlan(const Settings& settings, RunStores& stores) {
    RunPlan plan;
    plan.measuring = measureOptions(settings, measuringThreads(settings.workers));
    plan.measuring.budget = &stores.budget;
    if (settings.profile) plan.measuring.keptProfiles = &stores.profiles;
    // The budgets against bombs are the same for every run.
    static const UnpackBudget unpackBudget{};
    if (settings.unpack) plan.measuring.unpack = &unpackBudget;
    // The tail's threads each hold memory of their own and none of them
    // waits on a disk: more than the processors would only cost memory.
    plan.tailThreads = std::min(plan.measuring.threads, availableProcessors());
    // A profile lives in the detail (--profile, --rank block).
    // --reuse compares each file's identity and place with the earlier ones.
    plan.keepsDetails = plan.measuring.withVerdict || settings.profile || plan.measuring.withClass ||
                        !settings.reuseFile.empty();
    // For the error records and the page's list of problems.
    plan.keepsProblems = writesRecordsOrPage(settings);
    plan.reporting = reporterOptions(settings);
    return plan;
}
