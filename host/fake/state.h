// The in-memory host's state: the tree of nodes, the open files and
// enumerations, the console's bytes, the access log and what the test
// injected. Every host call holds hostLock() while it works on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/file_buffer.h"
#include "host/file_identity.h"
#include "host/handle_table.h"

namespace fake_state {

enum class Kind { FILE, DIRECTORY, SPECIAL, LINK };

struct Node {
    Kind kind = Kind::FILE;
    std::string content;                // FILE: what the probe and the length see
    std::string target;                 // LINK
    std::vector<std::string> children;  // DIRECTORY: names in the order added
    std::uint64_t id = 0;               // DIRECTORY: its identity
    std::optional<std::string> contentAtRead;  // what reads deliver, if changed
    bool lengthSeesChange = false;
    // FILE: its identity besides its size (the inode made when first asked).
    std::uint64_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

struct OpenFile {
    std::string name;  // as the caller gave it, for the log
    std::string key;   // the node, for writing
    bool writing = false;
    std::string data;  // what reads deliver
    std::size_t position = 0;
    std::optional<std::size_t> failBeyond;
    int readError = 0;  // what a read beyond failBeyond fails with
    Ranges holes;       // sorted
    bool dataLookupFails = false;
    std::int64_t length = 0;
    FileIdentity identity;  // as the open saw it
    int injectedWriteError = 0;
    // A file of createForWriting that takes the place of its node only when
    // finished, as the system host's does: the lines so far.
    bool replacing = false;
    bool discarded = false;  // by discardUnfinishedFiles: it replaces nothing
    std::string written;
    FileBuffer buffer;
};

struct Enumeration {
    std::string path;  // as the caller gave it, for the log
    std::string key;   // the directory
    std::vector<std::string> names;
    std::size_t next = 0;  // index of the entry the next nextEntry delivers
    std::optional<std::size_t> failAt;  // nextEntry fails when `next` reaches it
    int table = 0;  // the table of descriptors it is open in, 0 the process's
};

struct State {
    // The tree (tree.cc): nodes by their canonical path, "" the current
    // directory, "/" the root.
    std::map<std::string, Node> nodes;
    std::uint64_t nextId = 1;
    // The time every file added gets, one millisecond on for each.
    std::int64_t clockNs = 1'700'000'000'000'000'000;
    // Injected failures (injected_failures.cc).
    std::set<std::string> failingOpens;
    std::map<std::string, std::pair<std::size_t, int>> failingReads;
    std::map<std::string, std::size_t> failingListings;
    std::set<std::string> vanishing;
    std::map<std::string, Ranges> holes;
    std::set<std::string> failingDataLookups;
    std::map<std::string, int> failingWrites;
    // Contents written to a file, one after each of its opens for reading.
    std::map<std::string, std::vector<std::string>> writtenWhileRead;
    std::string standardOutputKey;  // empty: the console is no file of the tree
    int consoleError = 0;
    std::size_t handleLimit = 0;  // open files and enumerations at most; 0: no limit
    std::uint32_t slowSeed = 0;   // 0: no delays
    int slowestMicroseconds = 0;
    // The console (console.cc) and the processes (processes.cc).
    bool consoleOpen = true;
    bool consoleUnicode = false;
    bool consoleLogged = false;
    CleanupRoutine cleanup = nullptr;
    std::string console;
    std::string errors;
    std::string standardInput;
    int processors = 1;
    std::uint64_t addressSpaceLimit = ~std::uint64_t{0};  // none
    int threadStartsLeft = -1;  // -1: no limit
    bool tablesOfTheirOwn = false;  // threads may take descriptors of their own
    int tablesMade = 0;
    int threadsStarted = 0;
    // Files and directories (files.cc, directories.cc).
    std::vector<std::string> log;
    std::map<std::string, std::string, std::less<>> watchedKeys;  // watchForReading's names: nodes
    std::set<std::string, std::less<>> watchedNamesRead;         // those whose node was read
};

State& state();

// The table of descriptors of the calling thread (takeOwnDescriptors), 0 the
// process's; a thread starts in its starter's.
int& tableOfThread();

// The open files and enumerations, behind the handles every host hands out.
extern HandleTable<OpenFile> openFiles;
extern HandleTable<Enumeration> openEnumerations;

std::size_t openFilesNow();
std::size_t openEnumerationsNow();

// One lock for the whole host: logic tests measure on several threads.
std::recursive_mutex& hostLock();
using Hold = std::lock_guard<std::recursive_mutex>;

// Adds a line to the access log.
void note(std::string line);

}  // namespace fake_state
