#include "walk/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "density/density.h"
#include "density/pieces.h"
#include "density/unpack.h"
#include "host/failure.h"
#include "host/threads.h"
#include "report/problems.h"
#include "report/reporter.h"
#include "walk/atomic_wait.h"
#include "walk/candidate.h"
#include "walk/listing.h"
#include "walk/members.h"
#include "walk/selection.h"
#include "walk/worker_bell.h"
#include "walk/walker.h"

namespace {

// The window: files (and problems) handed out but not yet shown. Enough per
// worker that none waits for the walk; its paths are bounded in bytes too, so
// a very deep tree does not fill memory with copies of long paths.
constexpr std::size_t JOBS_PER_WORKER = 256;
// Beyond this many jobs a wider window only costs memory: with many workers
// each still finds several files waiting.
constexpr std::size_t MOST_JOBS_IN_FLIGHT = 8192;
constexpr std::size_t FEWEST_JOBS_IN_FLIGHT = 64;
constexpr std::size_t PATH_BYTES_IN_FLIGHT = std::size_t{8} << 20;
// A slot keeps its path buffer for the next file unless it grew beyond this.
constexpr std::size_t KEPT_PATH_CAPACITY = 4096;
// A worker's stack holds a few calls deep of measuring and a histogram; its
// read buffer is made before it starts.
constexpr std::size_t WORKER_STACK_BYTES = MEASURING_STACK_BYTES;
// Waking a sleeping worker costs a system call, which would be most of the
// walking thread's time per file if it woke one for every file. So the walk
// wakes one only when all sleep; a worker that takes a file wakes another
// while this many published files still wait for one.
constexpr std::uint64_t WAKE_BACKLOG = 16;
constexpr std::uint64_t WAKE_BATCH = 8;

enum class JobKind : unsigned char { FILE, PROBLEM };

constexpr std::uint64_t NO_JOB = ~std::uint64_t{0};

// One file of the walk, or one problem of a directory, in walk order.
struct Job {
    // Written by the walking thread before the job is published.
    JobKind kind = JobKind::FILE;
    std::uint64_t seq = 0;  // its step of the walk
    DirHandle directory = NO_DIRECTORY;
    std::string path;
    std::size_t nameStart = 0;
    // Written by the worker that measures it (by the walk for a problem).
    bool selected = false;
    bool progressShown = false;  // the walk showed its progress text while it waited
    Measurement measurement;  // its failure also of the signature test
    std::atomic<bool> done{false};
};

struct Pipeline;

// One measuring thread and what it measures with, made before it starts.
struct Worker {
    Pipeline* pipeline = nullptr;
    int index = 0;
    ThreadHandle thread = NO_THREAD;
    // With descriptors of its own (opens and closes that never wait for the
    // other threads'), the worker reaches a directory the walk holds open
    // through a copy of its own, kept for the next file there.
    // Set once by the worker as it starts (stopWorkers looks at it).
    std::atomic<bool> ownDescriptors{false};
    DirHandle reopened = NO_DIRECTORY;
    DirHandle reopenedFrom = NO_DIRECTORY;
    unsigned char readBuffer[READ_CHUNK_SIZE];
};

struct Pipeline {
    const Settings& settings;
    const MeasureOptions& measuring;
    Reporter& reporter;
    unsigned char* readBuffer;
    Walk* walk = nullptr;
    std::vector<DirHandle> finished{};
    std::size_t capacity = 0;
    std::unique_ptr<Job[]> ring{};
    // The walking thread's own counts: jobs published and jobs shown.
    std::uint64_t submitted = 0;
    std::uint64_t shown = 0;
    // The walk's steps so far: the place of the next (settings/measurement.h).
    std::uint64_t steps = 0;
    // The files are the names of a list, not those of a walk.
    bool named = false;
    std::size_t pathBytes = 0;
    // Shared with the workers.
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> claimed{0};
    // The job the walking thread waits for (NO_JOB: none), so that a worker
    // wakes it only then, not after every file.
    std::atomic<std::uint64_t> awaited{NO_JOB};
    WorkerBell bell{};
    // Workers start as files wait for them, up to `mostWorkers`; `workers`
    // is how many started (the walking thread's alone to change).
    int mostWorkers = 0;
    int workers = 0;
    // Workers whose index is below it end: they end one at a time, since a
    // thread's end may need a descriptor of its own (a sanitizer's checks
    // do), and all ending at once could find none under a low limit.
    std::atomic<int> stopBelow{0};
    // Directories the walk has finished while files in them were in flight,
    // each with the count of jobs published before it finished: it is closed
    // once that many have been shown.
    std::deque<std::pair<std::uint64_t, DirHandle>> closing{};
    std::vector<std::unique_ptr<Worker>> threads{};
    // Directories read ahead of the walk, by the workers.
    ListingQueue listings{};
};

Job& jobAt(Pipeline& pipeline, std::uint64_t sequence) {
    return pipeline.ring[sequence % pipeline.capacity];
}

FileAt locationOf(const Job& job) {
    const std::string_view path = job.path;
    return FileAt{job.directory, path.substr(job.nameStart), path};
}

void forgetReopened(Worker& worker) {
    closeDirectory(worker.reopened);
    worker.reopened = NO_DIRECTORY;
    worker.reopenedFrom = NO_DIRECTORY;
}

// The worker's own way into the directory of the walk's that `job` lies in;
// NO_DIRECTORY when it cannot have one.
DirHandle directoryOfWorker(Worker& worker, const Job& job) {
    if (worker.reopenedFrom != job.directory) {
        forgetReopened(worker);
        worker.reopened = reopenDirectory(job.directory);
        if (worker.reopened != NO_DIRECTORY) worker.reopenedFrom = job.directory;
    }
    return worker.reopened;
}

// A file the worker cannot reach is measured on the walking thread, as one
// that found no descriptor free is.
void measureJob(Worker& worker, Job& job, const Pipeline& pipeline) {
    FileAt file = locationOf(job);
    if (worker.ownDescriptors && job.directory != NO_DIRECTORY) {
        file.directory = directoryOfWorker(worker, job);
        if (file.directory == NO_DIRECTORY) {
            job.selected = true;
            job.measurement.failure = FAILURE_NOT_REOPENED;
            return;
        }
    }
    measureCandidate(file, pipeline.settings, pipeline.measuring, worker.readBuffer, job.selected,
                     job.measurement);
}

void wake(Pipeline& pipeline, bool everyone) { ring(pipeline.bell, everyone); }

bool stops(const Pipeline& pipeline, int index) { return index < pipeline.stopBelow.load(); }

bool listingsWait(const Pipeline& pipeline) { return mayReadListing(pipeline.listings); }

bool workWaits(const Pipeline& pipeline, int index) {
    return pipeline.claimed.load() < pipeline.published.load() || listingsWait(pipeline) ||
           stops(pipeline, index);
}

// A measurement that found no memory for what the host needed is done
// again on the walking thread, as one that found no descriptor is.
void measureJobSafely(Worker& worker, Job& job, const Pipeline& pipeline) {
    try {
        measureJob(worker, job, pipeline);
    } catch (const std::bad_alloc&) {
        job.selected = true;
        job.measurement.failure = FAILURE_OUT_OF_MEMORY;
    }
}

// Measures one published file, or reads one directory ahead. Directories
// the walk has yet to reach come first, unless the walk waits for a file:
// a directory read ahead, with its files, is one the walk need not read
// itself, where a file only spares it the file; but the walk, once it
// waits, goes on only as its files are done. False when there is neither.
bool workOnce(Worker& worker) {
    Pipeline& pipeline = *worker.pipeline;
    if (pipeline.awaited.load(std::memory_order_relaxed) == NO_JOB &&
        readQueuedListing(pipeline.listings, worker.readBuffer)) {
        return true;
    }
    for (;;) {
        std::uint64_t next = pipeline.claimed.load();
        if (next >= pipeline.published.load(std::memory_order_acquire)) break;
        if (!pipeline.claimed.compare_exchange_weak(next, next + 1)) continue;
        if (pipeline.bell.sleepers.load() > 0 && pipeline.published.load() - next > WAKE_BACKLOG) {
            wake(pipeline, false);
        }
        Job& job = jobAt(pipeline, next);
        if (job.kind == JobKind::FILE) measureJobSafely(worker, job, pipeline);
        // Stored before the look at `awaited`, as the walk stores that
        // before its look at `done` (both in one order): either it sees the
        // job done or it is woken.
        job.done.store(true);
        if (pipeline.awaited.load() == next) wakeOne(job.done);
        return true;
    }
    return readQueuedListing(pipeline.listings, worker.readBuffer);
}

void work(Worker& worker) {
    Pipeline& pipeline = *worker.pipeline;
    const int index = worker.index;
    for (;;) {
        {
            // Busy while awake: the files it measures meanwhile count once.
            MeasuringThread busy(pipeline.measuring.budget);
            while (workOnce(worker)) {
            }
        }
        // A directory the walk finished is not held open here meanwhile.
        forgetReopened(worker);
        if (stops(pipeline, index)) return;
        // Counted as sleeping before the last look, so that the walking
        // thread, which publishes before it looks at the count, either sees
        // this worker asleep or has published what the look finds.
        const std::uint32_t seen = pipeline.bell.rings.load();
        pipeline.bell.sleepers.fetch_add(1);
        if (!workWaits(pipeline, index)) waitWhileEqual(pipeline.bell.rings, seen);
        pipeline.bell.sleepers.fetch_sub(1);
    }
}

// A measurement that runs out of memory is given back above; memory that
// runs out anywhere else costs what was in hand there, never the process,
// and the worker goes on: the walk counts on it for the files it publishes.
void runWorker(void* state) {
    Worker& worker = *static_cast<Worker*>(state);
    worker.ownDescriptors = takeOwnDescriptors();
    for (;;) {
        try {
            work(worker);
            releaseThreadSpares();
            return;
        } catch (const std::bad_alloc&) {
        }
    }
}

// One more worker, unless no memory or thread is to be had (a memory or
// process limit): the walk then goes on with the workers there are, or,
// with none, measures on its own thread.
void startWorker(Pipeline& pipeline) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
    if (worker) {
        worker->pipeline = &pipeline;
        worker->index = pipeline.workers;
        // Counted before it starts, as it looks at the count once it sleeps.
        ++pipeline.workers;
        const std::size_t stackBytes =
            pipeline.measuring.unpack ? UNPACKING_STACK_BYTES : WORKER_STACK_BYTES;
        worker->thread = startThread(runWorker, worker.get(), stackBytes);
    }
    if (!worker || worker->thread == NO_THREAD) {
        if (worker) --pipeline.workers;
        pipeline.mostWorkers = pipeline.workers;
        return;
    }
    pipeline.threads.push_back(std::move(worker));  // room was made at the start
    pipeline.listings.readers.store(pipeline.workers);
}

// Calls workers in while work waits and every worker is busy: one for each
// file and listing that waits, so that the walk, which may wait itself next,
// leaves none of them waiting for a worker to start.
// An archive unpacked (--unpack) keeps its worker long: there a sleeping
// worker takes one of the files that wait, and a worker is called in for
// each of the others, so that the archives of a directory are unpacked at
// once rather than a few at a time.
void callWorkers(Pipeline& pipeline) {
    const bool longJobs = pipeline.measuring.unpack != nullptr;
    const std::uint64_t sleeping = static_cast<std::uint64_t>(pipeline.bell.sleepers.load());
    if (pipeline.workers >= pipeline.mostWorkers || (sleeping > 0 && !longJobs)) return;
    std::uint64_t waiting = pipeline.submitted - pipeline.claimed.load();
    if (mayReadListing(pipeline.listings)) waiting += pipeline.listings.queued.load();
    if (waiting <= sleeping) return;
    waiting -= sleeping;
    for (std::uint64_t started = 0; started < waiting && pipeline.workers < pipeline.mostWorkers;
         ++started) {
        startWorker(pipeline);
    }
}

void callReaders(void* pipeline) { callWorkers(*static_cast<Pipeline*>(pipeline)); }

// With no worker at all, the walking thread measures the job itself.
// On the walking thread a file's progress text is on the console while it is
// measured, once the signature rules have let it through.
void measureJobHere(Pipeline& pipeline, Job& job) {
    const Settings& settings = pipeline.settings;
    const FileAt file = locationOf(job);
    if (takeUnchanged(file, pipeline.measuring, job.selected, job.measurement)) return;
    if (!testCandidate(file, settings, job.selected, job.measurement)) return;
    showMeasuring(pipeline.reporter, job.path, job.progressShown);
    measureTested(file, pipeline.measuring, pipeline.readBuffer, job.measurement, job.selected);
}

void measureHereWithoutWorkers(Pipeline& pipeline, std::uint64_t sequence) {
    if (pipeline.workers > 0) return;
    Job& job = jobAt(pipeline, sequence);
    if (job.done.load(std::memory_order_relaxed)) return;
    pipeline.claimed.store(sequence + 1);
    if (job.kind == JobKind::FILE) measureJobHere(pipeline, job);
    job.done.store(true, std::memory_order_release);
}

// No reader takes another directory, and those at work finish: they hold
// descriptors that the walk needs.
void quietReaders(Pipeline& pipeline) {
    ListingQueue& listings = pipeline.listings;
    listings.paused.store(true);
    for (int reading; (reading = listings.reading.load()) > 0;) {
        waitWhileEqual(listings.reading, reading);
    }
}

// Before the walking thread waits for a file: no published file may be left
// with every worker asleep.
void wakeForWaiting(Pipeline& pipeline) {
    if (pipeline.bell.sleepers.load() > 0 && pipeline.claimed.load() < pipeline.submitted) {
        wake(pipeline, true);
    }
}

// With every worker asleep, a wake-up per file would cost the walk a system
// call per file when files take no time to measure (empty ones): the walk
// wakes one once a few files wait. Every wait of the walk wakes them first
// (wakeForWaiting), so none is left behind.
void publish(Pipeline& pipeline) {
    pipeline.published.store(++pipeline.submitted);
    // A file that finds every worker busy (or none) calls one more in.
    const int workers = pipeline.workers;
    callWorkers(pipeline);
    if (pipeline.workers != workers) return;
    const std::uint64_t batch = pipeline.measuring.unpack ? 1 : WAKE_BATCH;
    if (pipeline.bell.sleepers.load() == pipeline.workers &&
        pipeline.submitted - pipeline.claimed.load() >= batch) {
        wake(pipeline, false);
    }
}

// The walking thread waits until the job `sequence` is done.
void waitForJob(Pipeline& pipeline, std::uint64_t sequence) {
    Job& job = jobAt(pipeline, sequence);
    if (job.done.load(std::memory_order_acquire)) return;
    pipeline.awaited.store(sequence);
    pipeline.listings.walkWaitsForJob.store(true);
    while (!job.done.load()) waitWhileEqual(job.done, false, std::memory_order_acquire);
    pipeline.listings.walkWaitsForJob.store(false, std::memory_order_relaxed);
    pipeline.awaited.store(NO_JOB, std::memory_order_relaxed);
}

// Waits until every published job is measured; none is shown.
void waitForWorkers(Pipeline& pipeline) {
    wakeForWaiting(pipeline);
    for (std::uint64_t sequence = pipeline.shown; sequence < pipeline.submitted; ++sequence) {
        measureHereWithoutWorkers(pipeline, sequence);
        waitForJob(pipeline, sequence);
    }
}

void closeFinishedDirectories(Pipeline& pipeline) {
    while (!pipeline.closing.empty() && pipeline.closing.front().first <= pipeline.shown) {
        closeDirectory(pipeline.closing.front().second);
        pipeline.closing.pop_front();
    }
}

// Every job not yet shown that was to find its file in `released` looks it
// up by its whole path instead.
void forgetDirectory(Pipeline& pipeline, DirHandle released) {
    for (std::uint64_t sequence = pipeline.shown; sequence < pipeline.submitted; ++sequence) {
        Job& job = jobAt(pipeline, sequence);
        if (job.directory == released) job.directory = NO_DIRECTORY;
    }
}

// The job's opens found no descriptor free (or no memory). With no file in
// flight, and every directory the walk has finished closed (the jobs left in
// them are measured; one that must be measured again looks its file up by its
// path), it is measured here; ancestors give their descriptors back as the
// sequential walk's do, and last the job's own directory, when the walk has
// gone on below it, so that the file is looked up by its path.
void measureAgainHere(Pipeline& pipeline, Job& job) {
    waitForWorkers(pipeline);
    quietReaders(pipeline);
    for (const auto& [before, handle] : pipeline.closing) {
        closeDirectory(handle);
        forgetDirectory(pipeline, handle);
    }
    pipeline.closing.clear();
    measureJobHere(pipeline, job);
    // The names of a list: no directory of a walk holds a descriptor.
    while (pipeline.walk && job.measurement.failure == FAILURE_OUT_OF_HANDLES) {
        DirHandle released = releaseAncestor(*pipeline.walk, job.directory);
        if (released == NO_DIRECTORY && job.directory != NO_DIRECTORY) {
            released = releaseAncestor(*pipeline.walk, NO_DIRECTORY);
        }
        if (released == NO_DIRECTORY) break;
        forgetDirectory(pipeline, released);
        measureJobHere(pipeline, job);
    }
}

// A directory's problem is told where the walk met it; a file goes to the
// reporter, measured again here first when its opens found no descriptor.
void showJob(Pipeline& pipeline, Job& job) {
    if (job.kind == JobKind::PROBLEM) {
        reportProblem(*pipeline.reporter.problems, job.path, job.measurement.failure, job.seq);
        return;
    }
    if (leftUndone(job.measurement.failure)) measureAgainHere(pipeline, job);
    reportWithMembers(pipeline.reporter, pipeline.settings,
                      MeasuredFile{.path = job.path,
                                   .measurement = job.measurement,
                                   .selected = job.selected,
                                   .progressShown = job.progressShown,
                                   .named = pipeline.named,
                                   .seq = job.seq});
    job.measurement.members = nullptr;
    job.measurement.unpacked = nullptr;
}

// While the walk waits for a file, its progress text is on the console,
// unless it may still turn out to be left out.
void showProgressWhileWaiting(Pipeline& pipeline, Job& job) {
    if (job.kind != JobKind::FILE || signatureMatters(pipeline.settings) ||
        job.done.load(std::memory_order_acquire)) {
        return;
    }
    showMeasuring(pipeline.reporter, job.path, job.progressShown);
}

// Shows the oldest job, waiting for it if `wait`; false when it is not done.
bool showOldest(Pipeline& pipeline, bool wait) {
    Job& job = jobAt(pipeline, pipeline.shown);
    if (wait) {
        showProgressWhileWaiting(pipeline, job);
        measureHereWithoutWorkers(pipeline, pipeline.shown);
        wakeForWaiting(pipeline);
        waitForJob(pipeline, pipeline.shown);
    } else if (!job.done.load(std::memory_order_acquire)) {
        return false;
    }
    showJob(pipeline, job);
    pipeline.pathBytes -= job.path.size();
    if (job.path.capacity() > KEPT_PATH_CAPACITY) std::string().swap(job.path);
    ++pipeline.shown;
    closeFinishedDirectories(pipeline);
    return true;
}

void showDone(Pipeline& pipeline) {
    while (pipeline.shown < pipeline.submitted && showOldest(pipeline, false)) {
    }
}

void showAll(Pipeline& pipeline) {
    while (pipeline.shown < pipeline.submitted) showOldest(pipeline, true);
}

// A free slot in the window for a job whose path has `pathSize` bytes.
Job& freeSlot(Pipeline& pipeline, std::size_t pathSize) {
    while (pipeline.submitted > pipeline.shown &&
           (pipeline.submitted - pipeline.shown == pipeline.capacity ||
            pipeline.pathBytes + pathSize > PATH_BYTES_IN_FLIGHT)) {
        showOldest(pipeline, true);
    }
    Job& job = jobAt(pipeline, pipeline.submitted);
    job.done.store(false, std::memory_order_relaxed);
    job.progressShown = false;
    pipeline.pathBytes += pathSize;
    return job;
}

// Directories read ahead and not yet walked, at most: enough for the workers
// to go on while the walk waits for a large file (a few hundred listings on a
// tree of small directories). Their entries are bounded too (MOST_ENTRIES_READ).
constexpr std::size_t LISTINGS_PER_WORKER = 128;
constexpr std::size_t MOST_LISTINGS_READ = 2048;
// Listings handed out and not yet read hold only their place and path.
constexpr std::size_t MOST_LISTINGS_HELD = 65536;

// Looking at the oldest job costs a cache miss (a worker wrote it last), so
// it is done once per this many files handed out.
constexpr std::uint64_t SHOW_EVERY = 8;

void submitFile(Pipeline& pipeline, const FileAt& file, std::uint64_t seq) {
    Job& job = freeSlot(pipeline, file.path.size());
    job.kind = JobKind::FILE;
    job.seq = seq;
    job.directory = file.directory;
    job.path.assign(file.path);
    job.nameStart = file.path.size() - file.name.size();
    publish(pipeline);
    // With no worker the file is measured and shown at once, as it is met.
    if (pipeline.mostWorkers == 0) {
        showAll(pipeline);
    } else if (pipeline.submitted % SHOW_EVERY == 0) {
        showDone(pipeline);
    }
}

// A file that a worker measured as it read the directory ahead: shown once
// every file before it is.
void showMeasured(Pipeline& pipeline, const FileAt& file, const ListedEntry& entry,
                  std::uint64_t seq) {
    showAll(pipeline);
    closeFinishedDirectories(pipeline);
    reportWithMembers(pipeline.reporter, pipeline.settings,
                      MeasuredFile{.path = file.path,
                                   .measurement = entry.measurement,
                                   .selected = entry.selected,
                                   .seq = seq});
}

void submitProblem(Pipeline& pipeline, std::string_view path, int failure, std::uint64_t seq) {
    Job& job = freeSlot(pipeline, path.size());
    job.kind = JobKind::PROBLEM;
    job.seq = seq;
    job.directory = NO_DIRECTORY;
    job.path.assign(path);
    job.measurement.failure = failure;
    publish(pipeline);
    showDone(pipeline);
}

// Directories finished and held open for their files in flight, at most
// this many a worker: beyond, the walk shows what it waits for first, so
// that the descriptors held do not grow with the window of files.
constexpr std::size_t DIRECTORIES_CLOSING_PER_WORKER = 4;
constexpr std::size_t FEWEST_DIRECTORIES_CLOSING = 16;

// Directories the walk finished: closed now, or once their files are shown.
void takeFinishedDirectories(Pipeline& pipeline) {
    takeFinishedDirectories(*pipeline.walk, pipeline.finished);
    for (DirHandle handle : pipeline.finished) pipeline.closing.emplace_back(pipeline.submitted, handle);
    pipeline.finished.clear();
    closeFinishedDirectories(pipeline);
    const std::size_t most = std::max(FEWEST_DIRECTORIES_CLOSING,
                                      DIRECTORIES_CLOSING_PER_WORKER * static_cast<std::size_t>(pipeline.workers));
    while (pipeline.closing.size() > most && pipeline.shown < pipeline.submitted) {
        showOldest(pipeline, true);
    }
}

// No descriptor was free for the next directory. Files in flight and
// finished directories hold some: let them go first; only then does an
// ancestor give its own back.
void makeRoom(Pipeline& pipeline) {
    if (pipeline.submitted > pipeline.shown || !pipeline.closing.empty()) {
        showAll(pipeline);
        closeFinishedDirectories(pipeline);
        return;
    }
    // Directories being read ahead hold descriptors too: no reader takes
    // another until the walk goes on, and those at work finish.
    if (!pipeline.listings.paused.load()) {
        quietReaders(pipeline);
        return;
    }
    makeRoomInWalk(*pipeline.walk);
}

// The walk went on: the readers may go on too.
void resumeReaders(Pipeline& pipeline) {
    if (!pipeline.listings.paused.load()) return;
    pipeline.listings.paused.store(false);
    wake(pipeline, true);
}

// Workers that share the process's table end one at a time (see
// stopBelow); those with tables of their own find a descriptor in their own
// at the end, and end all at once.
void stopWorkers(Pipeline& pipeline) {
    const auto& threads = pipeline.threads;
    const bool allOwn = std::all_of(threads.begin(), threads.end(), [](const auto& worker) {
        return worker->ownDescriptors.load();
    });
    for (std::size_t index = 0; index < threads.size(); ++index) {
        const std::size_t stopped = allOwn ? threads.size() : index + 1;
        if (static_cast<std::size_t>(pipeline.stopBelow.load()) < stopped) {
            pipeline.stopBelow.store(static_cast<int>(stopped));
            wake(pipeline, true);
        }
        joinThread(threads[index]->thread);
    }
}

// The window of jobs in flight: as wide as the workers use, narrower when
// memory is short.
void makeWindow(Pipeline& pipeline, int workers) {
    std::size_t capacity = std::clamp(JOBS_PER_WORKER * static_cast<std::size_t>(workers),
                                      FEWEST_JOBS_IN_FLIGHT, MOST_JOBS_IN_FLIGHT);
    for (;; capacity /= 2) {
        pipeline.ring.reset(new (std::nothrow) Job[capacity]);
        if (pipeline.ring || capacity <= FEWEST_JOBS_IN_FLIGHT) break;
    }
    if (!pipeline.ring) throw std::bad_alloc();
    pipeline.capacity = capacity;
    pipeline.threads.reserve(static_cast<std::size_t>(workers));
    pipeline.mostWorkers = workers;
    ListingQueue& listings = pipeline.listings;
    listings.settings = &pipeline.settings;
    listings.measuring = &pipeline.measuring;
    listings.rootLength =
        rootPathOf(pipeline.settings.target, pipeline.settings.pathSeparator).size();
    listings.mostRead = std::min(LISTINGS_PER_WORKER * static_cast<std::size_t>(workers),
                                 MOST_LISTINGS_READ);
    listings.mostHeld = MOST_LISTINGS_HELD;
    listings.bell = &pipeline.bell;
    listings.callReaders = callReaders;
    listings.callReadersContext = &pipeline;
}

void walkWithWorkers(Pipeline& pipeline) {
    const Settings& settings = pipeline.settings;
    // With no worker, nothing is read ahead: the walk reads each directory
    // as it goes.
    ListingQueue* const listings = pipeline.mostWorkers > 0 ? &pipeline.listings : nullptr;
    int failure = FAILURE_NONE;
    std::string rootPath;
    pipeline.walk = startWalk(settings, listings, failure, rootPath);
    if (!pipeline.walk) {
        // A directory that cannot be opened hides everything below it, so it
        // is a problem of the run, told under the path the walk composed.
        reportProblem(*pipeline.reporter.problems, rootPath, failure, pipeline.steps++);
        return;
    }
    Walk& walk = *pipeline.walk;
    WalkedFile walked;
    const FileAt& file = walked.file;
    int problem = FAILURE_NONE;
    for (WalkStep step; (step = nextStep(walk, walked, problem)) != WalkStep::END;) {
        takeFinishedDirectories(pipeline);
        if (step == WalkStep::NEEDS_ROOM) {
            makeRoom(pipeline);
            continue;
        }
        resumeReaders(pipeline);
        callWorkers(pipeline);
        // Every file counts, whatever the rules pick: the place of each is
        // then the same in any run over the same tree.
        const std::uint64_t seq = pipeline.steps++;
        if (step == WalkStep::PROBLEM) {
            submitProblem(pipeline, file.path, problem, seq);
        } else if ((!listsMembers(settings) && !passesSuffixLists(file.name, settings)) ||
                   !inShard(std::string_view(file.path).substr(rootPath.size()), settings)) {
            continue;
        } else if (walked.listing && claimMeasured(*walked.listing, walked.index)) {
            showMeasured(pipeline, file, walked.listing->entries[walked.index], seq);
        } else {
            submitFile(pipeline, file, seq);
        }
    }
    takeFinishedDirectories(pipeline);
    showAll(pipeline);
    closeFinishedDirectories(pipeline);
}

// The names of a list, in its order, each its own step: the same rules and
// the same window of jobs as a walk's files.
void measureNames(Pipeline& pipeline, const std::vector<std::string>& names) {
    const Settings& settings = pipeline.settings;
    const std::string_view separator = settings.pathSeparator;
    for (std::uint64_t seq = 0; seq < names.size(); ++seq) {
        const std::string_view path = names[seq];
        const std::size_t cut = path.rfind(separator);
        const std::string_view name =
            cut == std::string_view::npos ? path : path.substr(cut + separator.size());
        if (!passesSuffixLists(name, settings) || !inShard(path, settings)) continue;
        callWorkers(pipeline);
        submitFile(pipeline, FileAt{NO_DIRECTORY, name, path}, seq);
    }
    showAll(pipeline);
}

// The workers end first: they use the window and the listings.
void endPipeline(Pipeline& pipeline) {
    stopWorkers(pipeline);
    for (const auto& [before, handle] : pipeline.closing) closeDirectory(handle);
    pipeline.closing.clear();
    endWalk(pipeline.walk);
    pipeline.walk = nullptr;
    clearListingQueue(pipeline.listings);
}

}  // namespace

void walkTree(const Settings& settings, const MeasureOptions& measuring, Reporter& reporter,
              unsigned char* readBuffer) {
    // With one thread the walk measures on its own, with no worker.
    const int workers = measuring.threads <= 1 ? 0 : measuring.threads;
    Pipeline pipeline{.settings = settings,
                      .measuring = measuring,
                      .reporter = reporter,
                      .readBuffer = readBuffer};
    makeWindow(pipeline, workers);
    // Out of memory on this thread ends the walk: the workers end first,
    // since they use the window.
    try {
        walkWithWorkers(pipeline);
    } catch (const std::bad_alloc&) {
        endPipeline(pipeline);
        throw;
    }
    endPipeline(pipeline);
}

void walkTree(const Settings& settings, const MeasureOptions& measuring, Problems& problems,
              ResultList& results, unsigned char* readBuffer) {
    Reporter reporter = makeReporter(reporterOptions(settings), problems, results);
    walkTree(settings, measuring, reporter, readBuffer);
}

void measureList(const Settings& settings, const MeasureOptions& measuring, Reporter& reporter,
                 unsigned char* readBuffer, const std::vector<std::string>& names) {
    const int workers = measuring.threads <= 1 ? 0 : measuring.threads;
    Pipeline pipeline{.settings = settings,
                      .measuring = measuring,
                      .reporter = reporter,
                      .readBuffer = readBuffer};
    pipeline.named = true;
    makeWindow(pipeline, workers);
    try {
        measureNames(pipeline, names);
    } catch (const std::bad_alloc&) {
        endPipeline(pipeline);
        throw;
    }
    endPipeline(pipeline);
}
