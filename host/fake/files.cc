// The in-memory host. Every operation of host/console.h, host/files.h,
// host/directories.h and host/processors.h works on a tree of nodes kept in a
// map from the node's canonical path ("" is the current directory, "/" the
// root) to the node.
#include "host/fake/fake_host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "host/console.h"
#include "host/directories.h"
#include "host/failure.h"
#include "host/file_buffer.h"
#include "host/files.h"
#include "host/process.h"
#include "host/processors.h"

namespace {

enum class Kind { FILE, DIRECTORY, SPECIAL, LINK };

struct Node {
    Kind kind = Kind::FILE;
    std::string content;                // FILE: what the probe and the length see
    std::string target;                 // LINK
    std::vector<std::string> children;  // DIRECTORY: names in the order added
    std::uint64_t id = 0;               // DIRECTORY: its identity
    std::optional<std::string> contentAtRead;  // what reads deliver, if changed
    bool lengthSeesChange = false;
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
    int injectedWriteError = 0;
    FileBuffer buffer;
};

struct Enumeration {
    std::string path;  // as the caller gave it, for the log
    std::string key;   // the directory
    std::vector<std::string> names;
    std::size_t next = 0;  // index of the entry the next nextEntry delivers
    std::optional<std::size_t> failAt;  // nextEntry fails when `next` reaches it
};

struct State {
    std::map<std::string, Node> nodes;
    std::uint64_t nextId = 1;
    std::set<std::string> failingOpens;
    std::map<std::string, std::pair<std::size_t, int>> failingReads;
    std::map<std::string, std::size_t> failingListings;
    std::set<std::string> vanishing;
    std::map<std::string, Ranges> holes;
    std::set<std::string> failingDataLookups;
    std::map<std::string, int> failingWrites;
    std::string standardOutputKey;  // empty: the console is no file of the tree
    int consoleError = 0;
    int processors = 1;
    bool consoleOpen = true;
    bool consoleLogged = false;
    CleanupRoutine cleanup = nullptr;
    std::string console;
    std::string errors;
    std::vector<std::string> log;
    std::map<std::uint64_t, OpenFile> files;
    std::map<std::uint64_t, Enumeration> enumerations;
    std::uint64_t nextHandle = 1;
    std::optional<std::string> watchedKey;  // the node watchForReading names
    bool watchedFileRead = false;
    std::size_t handleLimit = 0;  // open files and enumerations at most; 0: no limit
    std::uint32_t slowSeed = 0;   // 0: no delays
    int slowestMicroseconds = 0;
};

// The current directory "" and the root "/" always exist.
State freshState() {
    State s;
    s.nodes[""].kind = Kind::DIRECTORY;
    s.nodes[""].id = s.nextId++;
    s.nodes["/"].kind = Kind::DIRECTORY;
    s.nodes["/"].id = s.nextId++;
    return s;
}

State& state() {
    static State s = freshState();
    return s;
}

// --- Paths -------------------------------------------------------------

std::vector<std::string> componentsOf(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string join(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory == "/") return "/" + name;
    return directory + "/" + name;
}

std::string parentOf(const std::string& key) {
    std::size_t slash = key.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return key.substr(0, slash);
}

std::string leafOf(const std::string& key) {
    std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The key of a path given to the control API: "." components dropped,
// separators folded; ".." is not interpreted there.
std::string keyOf(std::string_view path) {
    std::string key = path.starts_with('/') ? "/" : "";
    for (const std::string& part : componentsOf(path)) {
        if (part != ".") key = join(key, part);
    }
    return key;
}

Node* nodeAt(const std::string& key) {
    auto found = state().nodes.find(key);
    return found == state().nodes.end() ? nullptr : &found->second;
}

// Resolves `path` as the system would, links followed (also the last
// component), ".." taken on the resolved directory. Answers false when some
// component is missing, a non-directory is passed through, a trailing "/"
// follows a non-directory, or links nest too deep.
bool resolve(std::string_view path, std::string& key, int depth = 0) {
    if (path.empty() || depth > 40) return false;
    key = path.starts_with('/') ? "/" : "";
    std::vector<std::string> parts = componentsOf(path);
    bool mustBeDirectory = path.ends_with('/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".") continue;
        if (part == "..") {
            key = parentOf(key);
            continue;
        }
        std::string child = join(key, part);
        Node* node = nodeAt(child);
        if (!node) return false;
        if (node->kind == Kind::LINK) {
            if (!resolve(node->target, child, depth + 1)) return false;
            node = nodeAt(child);
        }
        bool last = i + 1 == parts.size();
        if ((!last || mustBeDirectory) && node->kind != Kind::DIRECTORY) return false;
        key = child;
    }
    return true;
}

Node* resolvedNode(std::string_view path, std::string& key) {
    return resolve(path, key) ? nodeAt(key) : nullptr;
}

bool opensFail(std::string_view path, const std::string& key) {
    const std::set<std::string>& failing = state().failingOpens;
    return failing.count(keyOf(path)) > 0 || failing.count(key) > 0;
}

void note(std::string line) { state().log.push_back(std::move(line)); }

// One lock for the whole host: logic tests measure on several threads.
std::recursive_mutex& hostLock() {
    static std::recursive_mutex lock;
    return lock;
}

using Hold = std::lock_guard<std::recursive_mutex>;

// The delay of one slowed call, taken from a sequence that every thread
// shares, so each run of a test sees the same delays in some order.
std::atomic<std::uint32_t> slowCalls{0};

void maybeSlowDown() {
    std::uint32_t seed;
    int slowest;
    {
        Hold hold(hostLock());
        seed = state().slowSeed;
        slowest = state().slowestMicroseconds;
    }
    if (seed == 0 || slowest <= 0) return;
    std::uint32_t x = seed + 0x9E3779B9u * (slowCalls.fetch_add(1) + 1);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    std::this_thread::sleep_for(std::chrono::microseconds(x % static_cast<std::uint32_t>(slowest)));
}

// True when one more file or enumeration would pass the injected limit.
bool outOfHandles() {
    const State& s = state();
    return s.handleLimit != 0 && s.files.size() + s.enumerations.size() >= s.handleLimit;
}

thread_local int failure = FAILURE_NONE;

// Records why the current call failed and answers its sentinel.
template <typename Answer>
Answer fail(int reason, Answer answer) {
    failure = reason;
    return answer;
}

// --- Building the tree ---------------------------------------------------

Node& makeDirectory(const std::string& key);

Node& place(const std::string& key, Kind kind) {
    State& s = state();
    if (Node* existing = nodeAt(key)) {
        existing->kind = kind;
        return *existing;
    }
    makeDirectory(parentOf(key)).children.push_back(leafOf(key));
    Node& node = s.nodes[key];
    node.kind = kind;
    return node;
}

Node& makeDirectory(const std::string& key) {
    State& s = state();
    if (Node* existing = nodeAt(key)) return *existing;
    Node& node = place(key, Kind::DIRECTORY);
    node.kind = Kind::DIRECTORY;
    node.id = s.nextId++;
    return node;
}

void removeNode(const std::string& key) {
    State& s = state();
    if (Node* parent = nodeAt(parentOf(key))) {
        std::erase(parent->children, leafOf(key));
    }
    std::string below = key + "/";
    for (auto it = s.nodes.begin(); it != s.nodes.end();) {
        if (it->first == key || it->first.starts_with(below)) {
            it = s.nodes.erase(it);
        } else {
            ++it;
        }
    }
}

// --- Reading and writing through the buffer ------------------------------

std::size_t systemRead(OpenFile& file, unsigned char* destination, std::size_t count) {
    note("read " + file.name + " " + std::to_string(count));
    std::size_t end = file.data.size();
    if (file.failBeyond && file.position >= *file.failBeyond && file.position < end) {
        noteReadError(file.buffer, file.readError);
        return 0;
    }
    if (file.failBeyond) end = std::min(end, *file.failBeyond);
    std::size_t got = file.position < end ? std::min(count, end - file.position) : 0;
    std::memcpy(destination, file.data.data() + file.position, got);
    file.position += got;
    return got;
}

int systemWrite(OpenFile& file, const void* source, std::size_t count) {
    note("write " + file.name + " " + std::to_string(count));
    if (file.injectedWriteError != 0) return file.injectedWriteError;
    if (Node* node = nodeAt(file.key)) {
        node->content.append(static_cast<const char*>(source), count);
    }
    return 0;
}

std::size_t take(OpenFile& file, unsigned char* destination, std::size_t n) {
    return takeBytes(file.buffer, destination, n, [&file](unsigned char* to, std::size_t count) {
        return systemRead(file, to, count);
    });
}

auto writerOf(OpenFile& file) {
    return [&file](const void* source, std::size_t count) {
        return systemWrite(file, source, count);
    };
}

void flush(OpenFile& file) { flushBytes(file.buffer, writerOf(file)); }

OpenFile* fileOf(FileHandle handle) {
    auto found = state().files.find(handle);
    return found == state().files.end() ? nullptr : &found->second;
}

FileHandle enter(OpenFile&& file) {
    State& s = state();
    FileHandle handle = s.nextHandle++;
    s.files.emplace(handle, std::move(file));
    return handle;
}

Enumeration* enumerationOf(DirHandle handle) {
    auto found = state().enumerations.find(handle);
    return found == state().enumerations.end() ? nullptr : &found->second;
}

int consoleWrite(const char* what, std::string_view text, std::string_view lineEnd) {
    State& s = state();
    if (!s.consoleOpen) return 0;
    if (s.consoleLogged) note(std::string(what) + " " + std::string(text));
    if (s.consoleError != 0) return s.consoleError;
    s.console.append(text);
    s.console.append(lineEnd);
    return 0;
}

}  // namespace

// --- Control API ---------------------------------------------------------

namespace fake {

void reset() {
    Hold hold(hostLock());
    state() = freshState();
}

void addFile(const std::string& path, const std::string& content) {
    Hold hold(hostLock());
    Node& node = place(keyOf(path), Kind::FILE);
    node.content = content;
    node.contentAtRead.reset();
}

void addDirectory(const std::string& path) {
    Hold hold(hostLock());
    makeDirectory(keyOf(path));
}

void addSpecial(const std::string& path) {
    Hold hold(hostLock());
    place(keyOf(path), Kind::SPECIAL);
}

void addLink(const std::string& path, const std::string& target) {
    Hold hold(hostLock());
    place(keyOf(path), Kind::LINK).target = target;
}

void failOpen(const std::string& path) {
    Hold hold(hostLock());
    state().failingOpens.insert(keyOf(path));
}

void failReadsAfter(const std::string& path, std::size_t bytes, int error) {
    Hold hold(hostLock());
    state().failingReads[keyOf(path)] = {bytes, error};
}

void failListingAfter(const std::string& path, std::size_t entries) {
    Hold hold(hostLock());
    state().failingListings[keyOf(path)] = entries;
}

void changeContentAfterProbe(const std::string& path, const std::string& content, bool atOpen) {
    Hold hold(hostLock());
    if (Node* node = nodeAt(keyOf(path))) {
        node->contentAtRead = content;
        node->lengthSeesChange = atOpen;
    }
}

void removeAfterProbe(const std::string& path) {
    Hold hold(hostLock());
    state().vanishing.insert(keyOf(path));
}

void addHoles(const std::string& path, const Ranges& holes) {
    Hold hold(hostLock());
    Node* node = nodeAt(keyOf(path));
    if (!node) return;
    Ranges& kept = state().holes[keyOf(path)];
    for (auto [start, end] : holes) {
        for (std::string* content : {&node->content, node->contentAtRead ? &*node->contentAtRead : nullptr}) {
            if (content && start < content->size()) {
                std::fill(content->begin() + static_cast<std::ptrdiff_t>(start),
                          content->begin() + static_cast<std::ptrdiff_t>(std::min(end, content->size())), '\0');
            }
        }
        kept.emplace_back(start, end);
    }
    std::sort(kept.begin(), kept.end());
}

void failDataLookups(const std::string& path) {
    Hold hold(hostLock());
    state().failingDataLookups.insert(keyOf(path));
}

void failConsoleWrites(int error) {
    Hold hold(hostLock());
    state().consoleError = error;
}

void failFileWrites(const std::string& path, int error) {
    Hold hold(hostLock());
    state().failingWrites[keyOf(path)] = error;
}

void limitOpenHandles(std::size_t count) {
    Hold hold(hostLock());
    state().handleLimit = count;
}

void slowDown(std::uint32_t seed, int slowestMicroseconds) {
    Hold hold(hostLock());
    state().slowSeed = seed;
    state().slowestMicroseconds = slowestMicroseconds;
}

void standardOutputIs(const std::string& path) {
    Hold hold(hostLock());
    std::string key;
    if (resolvedNode(path, key)) state().standardOutputKey = key;
}

void logConsoleCalls(bool on) {
    Hold hold(hostLock());
    state().consoleLogged = on;
}

void setAvailableProcessors(int count) {
    Hold hold(hostLock());
    state().processors = count;
}

void hangUp() {
    Hold hold(hostLock());
    if (state().cleanup) state().cleanup();
}

const std::string& consoleOutput() {
    Hold hold(hostLock());
    return state().console;
}

const std::string& errorOutput() {
    Hold hold(hostLock());
    return state().errors;
}

std::string createdFile(const std::string& path) {
    Hold hold(hostLock());
    std::string key;
    Node* node = resolvedNode(path, key);
    return node && node->kind == Kind::FILE ? node->content : std::string();
}

bool exists(const std::string& path) {
    Hold hold(hostLock());
    std::string key;
    return resolvedNode(path, key) != nullptr;
}

const std::vector<std::string>& accessLog() {
    Hold hold(hostLock());
    return state().log;
}

std::size_t openFileCount() {
    Hold hold(hostLock());
    return state().files.size();
}

std::size_t openDirectoryCount() {
    Hold hold(hostLock());
    return state().enumerations.size();
}

}  // namespace fake

// --- Console -------------------------------------------------------------

void openConsole(CleanupRoutine cleanup) {
    Hold hold(hostLock());
    state().cleanup = cleanup;
    state().consoleOpen = true;
}

int print(std::string_view text) {
    Hold hold(hostLock());
    if (text.empty()) return 0;
    return consoleWrite("print", text, "");
}

int printLine(std::string_view text) {
    Hold hold(hostLock());
    return consoleWrite("printLine", text, "\r\n");
}

void printError(std::string_view text) {
    Hold hold(hostLock());
    state().errors.append(text);
    state().errors.push_back('\n');
}

void closeConsole() {
    Hold hold(hostLock());
    state().consoleOpen = false;
}

// --- Processors ----------------------------------------------------------

int availableProcessors() {
    Hold hold(hostLock());
    return state().processors;
}

// --- Files ---------------------------------------------------------------

std::string_view pathSeparator() { return "/"; }

// The in-memory host has no process of its own to ask.
std::string processCommandLine() { return {}; }

namespace {

// A located operation names its file by the open directory and the entry
// name; the log shows the path that the directory was opened with and the
// name, as the logic would have written the whole path.
struct Place {
    std::string shown;   // for the log and the injected failures
    std::string lookup;  // what is resolved
};

Place wholePath(std::string_view path) { return Place{std::string(path), std::string(path)}; }

std::string below(const std::string& directoryPath, std::string_view name) {
    std::string path = directoryPath;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += name;
    return path;
}

bool placeOf(DirHandle directory, std::string_view name, Place& where) {
    if (directory == NO_DIRECTORY) {
        where = wholePath(name);
        return true;
    }
    Enumeration* enumeration = enumerationOf(directory);
    if (!enumeration) return false;
    where.shown = below(enumeration->path, name);
    where.lookup = join(enumeration->key, std::string(name));
    if (where.lookup.empty()) where.lookup = ".";
    return true;
}

std::int64_t sizeAt(const Place& where) {
    note("fileSize " + where.shown);
    failure = FAILURE_NONE;
    std::string_view name = where.lookup;
    if (name.empty()) return fail(ENOENT, SIZE_NOT_FOUND);
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return SIZE_DIRECTORY;
    std::string key;
    Node* node = resolvedNode(name, key);
    if (!node) return fail(ENOENT, SIZE_NOT_FOUND);
    std::int64_t size = fail(FAILURE_NOT_REGULAR, SIZE_NOT_FOUND);
    if (node->kind != Kind::SPECIAL) failure = FAILURE_NONE;
    if (node->kind == Kind::DIRECTORY) size = SIZE_DIRECTORY;
    if (node->kind == Kind::FILE) size = static_cast<std::int64_t>(node->content.size());
    State& s = state();
    if (s.vanishing.erase(keyOf(where.shown)) > 0 || s.vanishing.erase(key) > 0) removeNode(key);
    return size;
}

FileHandle openAt(const Place& where) {
    note("open " + where.shown);
    std::string key;
    Node* node = resolvedNode(where.lookup, key);
    if (!node) return fail(ENOENT, NO_FILE);
    if (node->kind == Kind::DIRECTORY) return fail(EISDIR, NO_FILE);
    if (node->kind != Kind::FILE) return fail(FAILURE_NOT_REGULAR, NO_FILE);
    if (opensFail(where.shown, key)) return fail(EACCES, NO_FILE);
    if (outOfHandles()) return fail(FAILURE_OUT_OF_HANDLES, NO_FILE);
    failure = FAILURE_NONE;
    if (state().watchedKey == key) state().watchedFileRead = true;
    OpenFile file;
    file.name = where.shown;
    file.key = key;
    file.data = node->contentAtRead.value_or(node->content);
    bool changedLength = node->contentAtRead && node->lengthSeesChange;
    file.length = static_cast<std::int64_t>(changedLength ? file.data.size() : node->content.size());
    const std::string shownKey = keyOf(where.shown);
    const auto& failing = state().failingReads;
    auto found = failing.find(shownKey);
    if (found == failing.end()) found = failing.find(key);
    if (found != failing.end()) {
        file.failBeyond = found->second.first;
        file.readError = found->second.second;
    }
    const State& s = state();
    for (const std::string& which : {shownKey, key}) {
        if (auto holes = s.holes.find(which); holes != s.holes.end()) file.holes = holes->second;
        if (s.failingDataLookups.count(which) > 0) file.dataLookupFails = true;
    }
    return enter(std::move(file));
}

DirHandle openDirectoryAt(const Place& where) {
    note("opendir " + where.shown);
    std::string_view searched = where.lookup.empty() ? std::string_view(".") : where.lookup;
    std::string key;
    Node* node = resolvedNode(searched, key);
    if (!node) return fail(ENOENT, NO_DIRECTORY);
    if (node->kind != Kind::DIRECTORY) return fail(ENOTDIR, NO_DIRECTORY);
    if (opensFail(where.shown.empty() ? std::string_view(".") : where.shown, key)) {
        return fail(EACCES, NO_DIRECTORY);
    }
    if (outOfHandles()) return fail(FAILURE_OUT_OF_HANDLES, NO_DIRECTORY);
    failure = FAILURE_NONE;
    Enumeration enumeration;
    enumeration.path = where.shown;
    enumeration.key = key;
    enumeration.names = {".", ".."};
    enumeration.names.insert(enumeration.names.end(), node->children.begin(), node->children.end());
    State& s = state();
    if (auto found = s.failingListings.find(key); found != s.failingListings.end()) {
        enumeration.failAt = found->second;
    }
    DirHandle handle = s.nextHandle++;
    s.enumerations.emplace(handle, std::move(enumeration));
    return handle;
}

}  // namespace

std::int64_t fileSize(std::string_view name) {
    Hold hold(hostLock());
    return sizeAt(wholePath(name));
}

std::int64_t fileSizeAt(DirHandle directory, std::string_view name) {
    Hold hold(hostLock());
    Place where;
    if (!placeOf(directory, name, where)) return fail(EBADF, SIZE_NOT_FOUND);
    return sizeAt(where);
}

FileHandle openForReading(std::string_view name) {
    maybeSlowDown();
    Hold hold(hostLock());
    return openAt(wholePath(name));
}

FileHandle openForReadingAt(DirHandle directory, std::string_view name) {
    maybeSlowDown();
    Hold hold(hostLock());
    Place where;
    if (!placeOf(directory, name, where)) return fail(EBADF, NO_FILE);
    return openAt(where);
}

std::int64_t fileLength(FileHandle handle) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    if (!file) return -1;
    note("length " + file->name);
    if (file->writing) {
        Node* node = nodeAt(file->key);
        return node ? static_cast<std::int64_t>(node->content.size()) : -1;
    }
    return file->length;
}

std::size_t readChunk(FileHandle handle, unsigned char* destination, std::size_t count) {
    maybeSlowDown();
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    return file ? take(*file, destination, count) : 0;
}

unsigned char readByte(FileHandle handle) {
    Hold hold(hostLock());
    unsigned char byte = 0;
    if (OpenFile* file = fileOf(handle)) take(*file, &byte, 1);
    return byte;
}

bool atEnd(FileHandle handle) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    if (!file) return true;
    unsigned char scratch;
    if (take(*file, &scratch, 1) == 0) return true;
    putBackByte(file->buffer);
    return false;
}

void watchForReading(std::string_view name) {
    Hold hold(hostLock());
    State& s = state();
    s.watchedFileRead = false;
    s.watchedKey.reset();
    std::string key;
    if (resolvedNode(name, key)) s.watchedKey = key;
}

bool watchedFileWasRead() {
    Hold hold(hostLock());
    return state().watchedFileRead;
}

std::size_t readAt(FileHandle handle, std::uint64_t offset, unsigned char* destination,
                   std::size_t count) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    if (!file) return 0;
    note("readAt " + file->name + " " + std::to_string(offset) + " " + std::to_string(count));
    if (file->buffer.readError != 0) return 0;
    std::uint64_t end = file->data.size();
    if (file->failBeyond && offset >= *file->failBeyond && offset < end) {
        noteReadError(file->buffer, file->readError);
        return 0;
    }
    if (file->failBeyond) end = std::min<std::uint64_t>(end, *file->failBeyond);
    if (offset >= end) return 0;
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset));
    std::memcpy(destination, file->data.data() + offset, got);
    return got;
}

bool findData(FileHandle handle, std::uint64_t offset, std::uint64_t& dataStart,
              std::uint64_t& dataEnd) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    if (!file) return false;
    note("findData " + file->name + " " + std::to_string(offset));
    if (file->dataLookupFails) return false;
    const std::uint64_t size = file->data.size();
    std::uint64_t start = offset;
    std::uint64_t end = size;
    for (auto [holeStart, holeEnd] : file->holes) {
        if (holeEnd <= start) continue;
        if (holeStart <= start) {
            start = holeEnd;
        } else {
            end = std::min<std::uint64_t>(holeStart, size);
            break;
        }
    }
    if (start >= size) {
        dataStart = dataEnd = std::max(offset, size);
    } else {
        dataStart = start;
        dataEnd = end;
    }
    return true;
}

int readFailure(FileHandle handle) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    return file ? file->buffer.readError : 0;
}

FileHandle createForWriting(std::string_view name) {
    Hold hold(hostLock());
    note("create " + std::string(name));
    std::string key;
    Node* node = resolvedNode(name, key);
    if (!node) {
        // A new file needs an existing directory to hold it.
        std::string parent;
        std::string given = keyOf(name);
        if (name.empty() || name.ends_with('/')) return fail(ENOENT, NO_FILE);
        std::string_view parentPath = name.substr(0, name.size() - leafOf(given).size());
        if (parentPath.empty()) parentPath = ".";
        Node* holder = resolvedNode(parentPath, parent);
        if (!holder || holder->kind != Kind::DIRECTORY) return fail(ENOENT, NO_FILE);
        key = join(parent, leafOf(given));
        if (nodeAt(key)) return fail(ENOENT, NO_FILE);  // a dangling link
        node = &place(key, Kind::FILE);
    }
    if (node->kind == Kind::DIRECTORY) return fail(EISDIR, NO_FILE);
    if (node->kind != Kind::FILE) return fail(FAILURE_NOT_REGULAR, NO_FILE);
    if (opensFail(name, key)) return fail(EACCES, NO_FILE);
    if (key == state().standardOutputKey) return fail(FAILURE_STANDARD_OUTPUT, NO_FILE);
    if (outOfHandles()) return fail(FAILURE_OUT_OF_HANDLES, NO_FILE);
    failure = FAILURE_NONE;
    node->content.clear();
    node->contentAtRead.reset();
    OpenFile file;
    file.name = name;
    file.key = key;
    file.writing = true;
    const std::map<std::string, int>& failing = state().failingWrites;
    auto found = failing.find(keyOf(name));
    if (found == failing.end()) found = failing.find(key);
    if (found != failing.end()) file.injectedWriteError = found->second;
    return enter(std::move(file));
}

std::size_t writeLine(FileHandle handle, std::string_view text) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    if (!file) return 0;
    return putLine(file->buffer, text, writerOf(*file));
}

void closeFile(FileHandle handle) {
    Hold hold(hostLock());
    finishFile(handle);
}

int finishFile(FileHandle handle) {
    Hold hold(hostLock());
    OpenFile* file = fileOf(handle);
    if (!file) return 0;
    flush(*file);
    note("close " + file->name);
    int error = file->buffer.writeError;
    state().files.erase(handle);
    return error;
}

void closeAllFiles() {
    Hold hold(hostLock());
    while (!state().files.empty()) finishFile(state().files.begin()->first);
}

// --- Directories ---------------------------------------------------------

DirHandle openDirectory(std::string_view path) {
    Hold hold(hostLock());
    return openDirectoryAt(wholePath(path));
}

DirHandle openSubdirectory(DirHandle parent, std::string_view name) {
    Hold hold(hostLock());
    if (parent == NO_DIRECTORY) return openDirectoryAt(wholePath(name));
    Place where;
    if (!placeOf(parent, name, where)) return fail(EBADF, NO_DIRECTORY);
    where.shown += '/';
    DirHandle handle = openDirectoryAt(where);
    // The directory above is named in later lines as the walk names it: "a/b/"
    // and "..", opened as "a/b/../", goes on as "a/".
    Enumeration* opened = enumerationOf(handle);
    if (opened && name == "..") {
        std::string folded = enumerationOf(parent)->path;
        if (folded.ends_with('/')) folded.pop_back();
        const std::size_t slash = folded.rfind('/');
        if (slash != std::string::npos) opened->path = folded.substr(0, slash + 1);
    }
    return handle;
}

int nextEntry(DirHandle handle) {
    Hold hold(hostLock());
    Enumeration* enumeration = enumerationOf(handle);
    failure = FAILURE_NONE;
    if (!enumeration || enumeration->next >= enumeration->names.size()) return 0;
    if (enumeration->failAt && enumeration->next >= *enumeration->failAt) return fail(EIO, 0);
    ++enumeration->next;
    return 1;
}

std::string_view entryName(DirHandle handle) {
    Hold hold(hostLock());
    Enumeration* enumeration = enumerationOf(handle);
    if (!enumeration || enumeration->next == 0) return {};
    return enumeration->names[enumeration->next - 1];
}

int entryType(DirHandle handle) {
    Hold hold(hostLock());
    Enumeration* enumeration = enumerationOf(handle);
    if (!enumeration || enumeration->next == 0) return ENTRY_NONE;
    const std::string& name = enumeration->names[enumeration->next - 1];
    if (name == "." || name == "..") return ENTRY_DIRECTORY;
    std::string key;
    Node* node = resolvedNode(join(enumeration->key, name), key);
    return node && node->kind == Kind::DIRECTORY ? ENTRY_DIRECTORY : ENTRY_FILE;
}

bool directoryIdentity(DirHandle handle, DirectoryId& id) {
    Hold hold(hostLock());
    Enumeration* enumeration = enumerationOf(handle);
    Node* node = enumeration ? nodeAt(enumeration->key) : nullptr;
    if (!node) return false;
    id.device = 1;
    id.inode = node->id;
    return true;
}

void closeDirectory(DirHandle handle) {
    Hold hold(hostLock());
    Enumeration* enumeration = enumerationOf(handle);
    if (!enumeration) return;
    note("closedir " + enumeration->path);
    state().enumerations.erase(handle);
}

int lastFailure() { return failure; }
