// The run's plan: the thread counts and what every measurement works out and
// the run keeps, decided once from the settings.
#include "cli/run_plan.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "host/fake/fake_host.h"
#include "host/threads.h"

namespace {

class RunPlanTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
    RunStores stores;
};

// Under an address-space limit the measuring threads keep to an eighth of it
// (about 256 KiB each), whatever -j asks for: the results keep the rest.
TEST_F(RunPlanTest, MeasuringThreadsKeepToAShareOfAnAddressSpaceLimit) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    struct Case {
        std::uint64_t limit;
        int workers;
        int threads;
    };
    for (const Case& c : {Case{NO_ADDRESS_SPACE_LIMIT, 1024, 1024}, Case{NO_ADDRESS_SPACE_LIMIT, 1, 1},
                          Case{256 * MIB, 1024, 128}, Case{128 * MIB, 64, 64},
                          Case{128 * MIB, 1024, 64}, Case{512 * MIB, 1024, 256},
                          Case{MIB, 1024, 1}, Case{256 * MIB, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.limit / MIB << " MiB, -j " << c.workers);
        fake::reset();
        fake::setAddressSpaceLimit(c.limit);
        EXPECT_EQ(measuringThreads(c.workers), c.threads);
    }
    fake::reset();
}

// -j sets the threads that measure, by default one per processor; the tail's
// threads hold memory of their own and wait on no disk, so the processors
// bound them too.
TEST_F(RunPlanTest, TailThreadsAreBoundedByTheProcessorsNotByJ) {
    struct Case {
        int workers;
        int measuring;
        int tail;
    };
    for (const Case& c : {Case{1024, 1024, 3}, Case{2, 2, 2}, Case{0, 3, 3}, Case{1, 1, 1}}) {
        SCOPED_TRACE(c.workers);
        fake::setAvailableProcessors(3);
        Settings settings;
        settings.workers = c.workers;
        const RunPlan plan = makeRunPlan(settings, stores);
        EXPECT_EQ(c.measuring, plan.measuring.threads);
        EXPECT_EQ(c.tail, plan.tailThreads);
    }
    // Under an address-space limit the tail keeps to the measuring threads.
    fake::setAddressSpaceLimit(std::uint64_t{64} << 20);
    Settings settings;
    settings.workers = 1024;
    EXPECT_EQ(3, makeRunPlan(settings, stores).tailThreads);
    fake::setAvailableProcessors(64);
    EXPECT_EQ(32, makeRunPlan(settings, stores).tailThreads);
}

// What each report form needs of a measurement and keeps of the run: the text
// report alone needs neither the verdict nor the details nor the problems;
// the sections are for the records and the page, each block's p for the
// records.
TEST_F(RunPlanTest, TheReportFormsDecideWhatIsWorkedOutAndKept) {
    struct Case {
        const char* name;
        void (*adjust)(Settings&);
        bool verdict, details, problems, sections, tails;
    };
    const Case cases[] = {
        {"text", [](Settings&) {}, false, false, false, false, false},
        {"paths", [](Settings& s) { s.form = ReportForm::PATHS; }, false, false, false, false, false},
        {"records", [](Settings& s) { s.form = ReportForm::JSON; }, true, true, true, false, false},
        {"page", [](Settings& s) { s.htmlFile = "p.html"; }, true, true, true, false, false},
        {"foundStatus", [](Settings& s) { s.foundStatus = true; }, true, true, false, false, false},
        {"textProfile", [](Settings& s) { s.profile = s.showProfile = true; },
         false, true, false, false, false},
        {"rankByBlock", [](Settings& s) { s.profile = s.rankByBlock = true; },
         false, true, false, false, false},
        {"recordsProfile",
         [](Settings& s) { s.profile = s.showProfile = true; s.form = ReportForm::JSON; },
         true, true, true, true, true},
        {"pageProfile",
         [](Settings& s) { s.profile = s.showProfile = true; s.htmlFile = "p.html"; },
         true, true, true, true, false},
        // --rank block with the records measures blocks it does not show.
        {"recordsRankByBlock",
         [](Settings& s) { s.profile = s.rankByBlock = true; s.form = ReportForm::JSON; },
         true, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        c.adjust(settings);
        settings.profileBlockSize = 4096;
        const RunPlan plan = makeRunPlan(settings, stores);
        EXPECT_EQ(c.verdict, plan.measuring.withVerdict);
        EXPECT_EQ(c.details, plan.keepsDetails);
        EXPECT_EQ(c.problems, plan.keepsProblems);
        EXPECT_EQ(c.sections, plan.measuring.withSections);
        EXPECT_EQ(c.tails, plan.measuring.withTails);
        EXPECT_EQ(settings.profile ? &stores.profiles : nullptr, plan.measuring.keptProfiles);
        EXPECT_EQ(4096u, plan.measuring.blockSize);
        EXPECT_EQ(&stores.budget, plan.measuring.budget);
    }
}

}  // namespace
