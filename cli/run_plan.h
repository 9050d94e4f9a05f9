// The run's plan: what the settings decide for the whole run, worked out
// once after the command line is read and before the first file, so that no
// floor below decides it again.
#pragma once

#include "density/density.h"
#include "density/pieces.h"
#include "density/profile.h"
#include "report/reporter.h"
#include "settings/settings.h"

struct RunPlan {
    // How every file is measured, and on how many threads at most.
    MeasureOptions measuring;
    // The threads of the run's tail: the sort, the records, the lines.
    int tailThreads = 1;
    // Whether the result list keeps each entry's detail (size, entropy, p,
    // failure, profile): the records, the page, --found-status and a profile
    // read it; a text report alone does not.
    bool keepsDetails = false;
    // Whether the problems told are kept for the records and the page.
    bool keepsProblems = false;
    // What each file shows on the console and how it is recorded.
    ReporterOptions reporting;
};

// What the run owns and its measurements share, no other run seeing it: the
// budget they count in, and the profiles they keep (--profile), which the
// result list points into. It outlives the result list.
struct RunStores {
    ThreadBudget budget;
    ProfileStore profiles;
};

// The plan for `settings`; its measurements share `stores`.
RunPlan makeRunPlan(const Settings& settings, RunStores& stores);

// The number of threads the run measures with: `workers` when it is 1 or
// more, else one per processor the program may run on (its affinity mask);
// under an address-space limit no more than an eighth of it keeps, at about
// 256 KiB a thread (32 at 64 MiB, 128 at 256 MiB, 1024 from 2 GiB on).
int measuringThreads(int workers);
