// The in-memory host's files: probes, opens, reads through the buffer,
// writes into the tree.
#include "host/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/failure.h"
#include "host/fake/failure.h"
#include "host/fake/fake_host.h"
#include "host/fake/injected_failures.h"
#include "host/fake/state.h"
#include "host/fake/tree.h"

using namespace fake_state;

namespace {

using HeldFile = HandleTable<OpenFile>::Held;

// The buffer's source of bytes: it moves the position and may deliver fewer bytes than asked. With
// an injected limit of 100 on a 300-byte file, a request for 4096 gets 100 bytes; the next one
// gets 0 and leaves the error with the buffer.
std::size_t systemRead(OpenFile& file, unsigned char* destination, std::size_t count) {
    note("read " + file.name + " " + std::to_string(count));
    std::size_t end = file.data.size();
    // The position must also lie before the end of the data: a limit at or past the end never
    // fires, and such a file ends normally.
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
    // An injected error comes back before any byte is stored, so a failed write leaves nothing
    // behind. The log line above is made either way.
    if (file.injectedWriteError != 0) return file.injectedWriteError;
    // Bytes of a replacing file gather in its record, and the tree does not see them until
    // closeHeld places them.
    if (file.replacing) {
        file.written.append(static_cast<const char*>(source), count);
    } else if (Node* node = nodeAt(file.key)) {
        node->content.append(static_cast<const char*>(source), count);
    }
    return 0;
}

std::size_t take(OpenFile& file, unsigned char* destination, std::size_t n) {
    return takeBytes(file.buffer, destination, n, [&file](unsigned char* to, std::size_t count) {
        return systemRead(file, to, count);
    });
}

// The returned writer refers to `file`, so it must not outlive the record.
auto writerOf(OpenFile& file) {
    return [&file](const void* source, std::size_t count) {
        return systemWrite(file, source, count);
    };
}

void flush(OpenFile& file) { flushBytes(file.buffer, writerOf(file)); }

// Moves a prepared record into a slot of the handle table. The callers have already asked
// outOfHandles; this covers the table itself having no slot to give.
FileHandle enter(OpenFile&& file) {
    HeldFile open = openFiles.open();
    if (!open) return fail(FAILURE_OUT_OF_HANDLES, NO_FILE);
    *open = std::move(file);
    return open.handle();
}

// Writes out what is queued and gives the record back. A replacing file
// takes the place of its node when finished without a failed write, or goes
// to the node's ".partial" one when cut short.
int closeHeld(HeldFile& open, bool finished) {
    OpenFile& file = *open;
    // The flush comes before the error is read, so that a failure of the last queued bytes counts
    // too, and before the log line, so that "write" precedes "close".
    flush(file);
    note("close " + file.name);
    const int error = file.buffer.writeError;
    // A finished file with a write error leaves its node as it was. One cut short is kept under
    // ".partial" even after an error, and a discarded one is placed nowhere.
    if (file.replacing && !file.discarded && (error == 0 || !finished)) {
        Node& node = place(finished ? file.key : file.key + ".partial", Kind::FILE);
        node.content = file.written;
        // Reads prefer contentAtRead to the content, so a leftover one would hide the bytes just
        // written.
        node.contentAtRead.reset();
    }
    // `file` refers into the record released here, so the error was copied out beforehand.
    openFiles.close(open);
    return error;
}

// A read of the node `key`: the watched names that named it were read.
void noteIfWatched(State& s, const std::string& key) {
    // Several watched names may lead to one node, for example a link and its target, so the loop
    // goes on after a match.
    for (const auto& [name, watchedKey] : s.watchedKeys) {
        if (watchedKey == key) s.watchedNamesRead.insert(name);
    }
}

// The device is the same for every file of the tree.
constexpr std::uint64_t FAKE_DEVICE = 1;

FileIdentity identityOf(Node& node) {
    // 0 stands for no number given yet. The first question assigns one and later ones find it, so
    // a node keeps its identity when its content changes.
    if (node.inode == 0) node.inode = state().nextId++;
    return FileIdentity{.device = FAKE_DEVICE,
                        .inode = node.inode,
                        .size = node.content.size(),
                        .modifiedNs = node.modifiedNs,
                        .changedNs = node.changedNs};
}

std::int64_t sizeAt(const Place& where) {
    note("fileSize " + where.shown);
    setFailure(FAILURE_NONE);
    std::string_view name = where.lookup;
    if (name.empty()) return fail(ENOENT, SIZE_NOT_FOUND);
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return SIZE_DIRECTORY;
    std::string key;
    Node* node = resolvedNode(name, key);
    if (!node) return fail(ENOENT, SIZE_NOT_FOUND);
    // Starts from the answer for a special node, failure reason included; the lines below clear
    // the reason for other kinds and set the size for directories and files.
    std::int64_t size = fail(FAILURE_NOT_REGULAR, SIZE_NOT_FOUND);
    if (node->kind != Kind::SPECIAL) setFailure(FAILURE_NONE);
    if (node->kind == Kind::DIRECTORY) size = SIZE_DIRECTORY;
    State& s = state();
    if (node->kind == Kind::FILE) {
        size = static_cast<std::int64_t>(node->content.size());
        // A size probe of a watched file counts as reading it, just as an open does.
        noteIfWatched(s, key);
    }
    // The size was taken above, so this probe still succeeds and a later open finds no node. The
    // injection is erased as it fires. `node` must not be used after this line.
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
    setFailure(FAILURE_NONE);
    noteIfWatched(state(), key);
    OpenFile file;
    file.name = where.shown;
    file.key = key;
    // The record gets its own copy of the bytes, so later changes to the node do not reach a
    // reader that is already open.
    file.data = node->contentAtRead.value_or(node->content);
    // The length can deliberately disagree with the bytes. With 100 bytes at the probe and 40 at
    // the read, the length is 40 if lengthSeesChange is set; otherwise it stays 100 while the
    // reads deliver 40.
    bool changedLength = node->contentAtRead && node->lengthSeesChange;
    file.length = static_cast<std::int64_t>(changedLength ? file.data.size() : node->content.size());
    file.identity = identityOf(*node);
    // Keeps the size in the identity equal to what fileLength answers, even where the node's
    // content has another size.
    file.identity.size = static_cast<std::uint64_t>(file.length);
    // The simulated write must follow the copy of the data and the identity: the handle keeps the
    // old bytes and times, while fileIdentityAt then shows the new ones. Each open uses up one of
    // the contents, and once none is left, opens change nothing.
    if (auto written = state().writtenWhileRead.find(key);
        written != state().writtenWhileRead.end() && !written->second.empty()) {
        node->content = written->second.front();
        node->contentAtRead.reset();
        written->second.erase(written->second.begin());
        state().clockNs += 1'000'000;
        node->modifiedNs = node->changedNs = state().clockNs;
    }
    // A test may have named the file as the caller spells it or by its resolved key, so both are
    // looked up. For failing reads the shown spelling wins.
    const std::string shownKey = keyOf(where.shown);
    const auto& failing = state().failingReads;
    auto found = failing.find(shownKey);
    if (found == failing.end()) found = failing.find(key);
    if (found != failing.end()) {
        file.failBeyond = found->second.first;
        file.readError = found->second.second;
    }
    const State& s = state();
    // The resolved key comes second, so its holes replace those found under the shown name; a
    // failing lookup under either name is enough.
    for (const std::string& which : {shownKey, key}) {
        if (auto holes = s.holes.find(which); holes != s.holes.end()) file.holes = holes->second;
        if (s.failingDataLookups.count(which) > 0) file.dataLookupFails = true;
    }
    return enter(std::move(file));
}

}  // namespace

std::string_view pathSeparator() { return "/"; }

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
    // The wait comes before the lock is taken, so that a slowed thread does not hold up the others
    // and the order of their calls can really vary.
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
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    if (!file) return -1;
    note("length " + file->name);
    if (file->writing) {
        Node* node = nodeAt(file->key);
        return node ? static_cast<std::int64_t>(node->content.size()) : -1;
    }
    // Fixed at the open; a write simulated while the file is read does not change it.
    return file->length;
}

std::size_t readChunk(FileHandle handle, unsigned char* destination, std::size_t count) {
    maybeSlowDown();
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    // 0 does not tell the end of the file from a failed read or a handle that is not open;
    // readFailure gives the recorded error.
    return file ? take(*file, destination, count) : 0;
}

unsigned char readByte(FileHandle handle) {
    Hold hold(hostLock());
    // The answer when no byte can be taken, which looks the same as a zero byte in the file; ask
    // atEnd first.
    unsigned char byte = 0;
    const HeldFile open = openFiles.find(handle);
    if (OpenFile* file = open.get()) take(*file, &byte, 1);
    return byte;
}

bool atEnd(FileHandle handle) {
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    // A handle that is not open counts as ended, so a loop that reads until the end stops.
    if (!file) return true;
    unsigned char scratch;
    // Finding the end means trying to take a byte, which may cause a system read and its log line.
    // The byte is put back so that the next read still delivers it.
    if (take(*file, &scratch, 1) == 0) return true;
    putBackByte(file->buffer);
    return false;
}

void watchForReading(std::initializer_list<std::string_view> names) {
    Hold hold(hostLock());
    State& s = state();
    // Each call replaces the earlier watch, the reads noted for it included.
    s.watchedNamesRead.clear();
    s.watchedKeys.clear();
    for (const std::string_view name : names) {
        std::string key;
        // Names are resolved now, once, so a later read through another spelling or a link is
        // recognised by its key. A name that leads to no node is not watched.
        if (!name.empty() && resolvedNode(name, key)) s.watchedKeys.emplace(name, key);
    }
}

bool watchedFileWasRead(std::string_view name) {
    Hold hold(hostLock());
    // Matches the spelling given to watchForReading, not the resolved path.
    return state().watchedNamesRead.contains(name);
}

// Reads past the buffer without using or moving the sequential position, so it can be mixed with
// readChunk.
std::size_t readAt(FileHandle handle, std::uint64_t offset, unsigned char* destination,
                   std::size_t count) {
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    if (!file) return 0;
    note("readAt " + file->name + " " + std::to_string(offset) + " " + std::to_string(count));
    // An error once recorded on the handle, by a sequential read or by this function, makes later
    // calls deliver nothing.
    if (file->buffer.readError != 0) return 0;
    std::uint64_t end = file->data.size();
    // With 300 bytes and a limit of 100, a read of 50 at offset 80 gets 20 bytes, one at 100
    // records the error, and one at 300 is a plain end without an error.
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
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    if (!file) return false;
    note("findData " + file->name + " " + std::to_string(offset));
    if (file->dataLookupFails) return false;
    const std::uint64_t size = file->data.size();
    std::uint64_t start = offset;
    std::uint64_t end = size;
    // Relies on holes in ascending order, since it stops at the first one beyond `start`. With 100
    // bytes and holes [0, 10) and [40, 60), offset 5 gives data from 10 to 40, and offset 45 gives
    // 60 to 100. Touching holes are skipped one after the other.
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
        // No data is left: both ends are equal, an empty range that never lies before the offset
        // asked for.
        dataStart = dataEnd = std::max(offset, size);
    } else {
        dataStart = start;
        dataEnd = end;
    }
    return true;
}

int readFailure(FileHandle handle) {
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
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
        // Cuts the last component off the name as given: "out/a.txt" leaves "out/", and "a.txt"
        // leaves nothing, which stands for the current directory.
        std::string_view parentPath = name.substr(0, name.size() - leafOf(given).size());
        if (parentPath.empty()) parentPath = ".";
        Node* holder = resolvedNode(parentPath, parent);
        if (!holder || holder->kind != Kind::DIRECTORY) return fail(ENOENT, NO_FILE);
        key = join(parent, leafOf(given));
        // The name resolved to nothing although its own key holds a node, so a link there leads
        // nowhere; creating the file would overwrite the link.
        if (nodeAt(key)) return fail(ENOENT, NO_FILE);  // a dangling link
    } else {
        if (node->kind == Kind::DIRECTORY) return fail(EISDIR, NO_FILE);
        if (node->kind != Kind::FILE) return fail(FAILURE_NOT_REGULAR, NO_FILE);
    }
    if (opensFail(name, key)) return fail(EACCES, NO_FILE);
    // Compares resolved keys, so the file is also refused when it is reached through a link.
    if (node && key == state().standardOutputKey) return fail(FAILURE_STANDARD_OUTPUT, NO_FILE);
    if (outOfHandles()) return fail(FAILURE_OUT_OF_HANDLES, NO_FILE);
    setFailure(FAILURE_NONE);
    OpenFile file;
    file.name = name;
    file.key = key;
    file.writing = true;
    // Nothing in the tree changes at creation: an existing file keeps its old content until
    // finishFile succeeds.
    file.replacing = true;
    const std::map<std::string, int>& failing = state().failingWrites;
    auto found = failing.find(keyOf(name));
    if (found == failing.end()) found = failing.find(key);
    if (found != failing.end()) file.injectedWriteError = found->second;
    return enter(std::move(file));
}

std::size_t writeLine(FileHandle handle, std::string_view text) {
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    if (!file) return 0;
    return putLine(file->buffer, text, writerOf(*file));
}

std::size_t writeText(FileHandle handle, std::string_view text) {
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    OpenFile* file = open.get();
    if (!file) return 0;
    return putText(file->buffer, text, writerOf(*file));
}

void closeFile(FileHandle handle) {
    Hold hold(hostLock());
    // finishFile takes the lock again on the same thread, so the lock has to allow nesting. The
    // write error is dropped here; callers that need it use finishFile.
    finishFile(handle);
}

int finishFile(FileHandle handle) {
    Hold hold(hostLock());
    HeldFile open = openFiles.find(handle);
    return open ? closeHeld(open, true) : 0;
}

void closeAllFiles() {
    Hold hold(hostLock());
    // Files still open count as cut short: the lines of "out.txt" go to "out.txt.partial", and an
    // existing "out.txt" stays untouched.
    openFiles.forEachOpen([](HeldFile& open) { closeHeld(open, false); });
}

// The lines of a replacing file live in its record alone until it is
// finished: an interrupt's removal is to forget them.
void discardUnfinishedFiles() {
    Hold hold(hostLock());
    // The records stay open. A later close still flushes and logs, but places nothing in the tree.
    openFiles.forEachOpen([](HeldFile& open) { open->discarded = true; });
}

bool fileIdentity(FileHandle handle, FileIdentity& identity) {
    Hold hold(hostLock());
    const HeldFile open = openFiles.find(handle);
    const OpenFile* file = open.get();
    if (!file || file->writing) return false;
    // The identity as of the open; comparing it with fileIdentityAt shows whether the file was
    // written since.
    identity = file->identity;
    return true;
}

bool fileIdentityAt(DirHandle directory, std::string_view name, FileIdentity& identity) {
    Hold hold(hostLock());
    Place where;
    if (!placeOf(directory, name, where)) return false;
    std::string key;
    Node* node = resolvedNode(where.lookup, key);
    if (!node || node->kind != Kind::FILE) return false;
    // Read from the node as it is now, without opening the file or using up any injected change.
    identity = identityOf(*node);
    return true;
}

bool readStandardInput(std::string& bytes, int& failure) {
    Hold hold(hostLock());
    // The bytes are copied, not consumed, so a second call delivers them again.
    bytes = state().standardInput;
    failure = 0;
    return true;
}
