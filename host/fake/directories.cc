// The in-memory host's directories: enumerations of the tree's nodes.
#include "host/directories.h"

#include <cerrno>

#include "host/failure.h"
#include "host/fake/failure.h"
#include "host/fake/injected_failures.h"
#include "host/fake/state.h"
#include "host/fake/tree.h"

using namespace fake_state;

namespace {

// Callers hold the host lock. `shown` is the path for the log and the injected failures, `lookup`
// the one searched in the tree. The attempt is logged before any check, so failed opens appear
// too.
DirHandle openDirectoryAt(const Place& where) {
    note("opendir " + where.shown);
    std::string_view searched = where.lookup.empty() ? std::string_view(".") : where.lookup;
    std::string key;
    Node* node = resolvedNode(searched, key);
    // The order decides which reason wins: a missing path gives ENOENT even where an open failure
    // is injected.
    if (!node) return fail(ENOENT, NO_DIRECTORY);
    if (node->kind != Kind::DIRECTORY) return fail(ENOTDIR, NO_DIRECTORY);
    if (opensFail(where.shown.empty() ? std::string_view(".") : where.shown, key)) {
        return fail(EACCES, NO_DIRECTORY);
    }
    if (outOfHandles()) return fail(FAILURE_OUT_OF_HANDLES, NO_DIRECTORY);
    setFailure(FAILURE_NONE);
    Enumeration enumeration;
    enumeration.path = where.shown;
    enumeration.key = key;
    enumeration.names = {".", ".."};
    // The names are copied, so changes to the tree during the walk do not alter a listing already
    // open.
    enumeration.names.insert(enumeration.names.end(), node->children.begin(), node->children.end());
    State& s = state();
    if (auto found = s.failingListings.find(key); found != s.failingListings.end()) {
        // The position counts "." and ".." as well: 2 delivers those two, then fails at the first
        // child.
        enumeration.failAt = found->second;
    }
    // Remembered for reopenDirectory, which accepts only enumerations of the shared table, number
    // 0.
    enumeration.table = tableOfThread();
    // Taken after the other checks, so an open they refuse leaves no record behind.
    HandleTable<Enumeration>::Held open = openEnumerations.open();
    if (!open) return fail(FAILURE_OUT_OF_HANDLES, NO_DIRECTORY);
    *open = std::move(enumeration);
    return open.handle();
}

}  // namespace

DirHandle openDirectory(std::string_view path) {
    Hold hold(hostLock());
    return openDirectoryAt(wholePath(path));
}

DirHandle reopenDirectory(DirHandle directory) {
    Hold hold(hostLock());
    Place where;
    {
        // The inner block lets go of this record before openDirectoryAt takes a new one.
        const auto enumeration = openEnumerations.find(directory);
        if (!enumeration || enumeration->table != 0) return fail(EBADF, NO_DIRECTORY);
        where.shown = enumeration->path;
        where.lookup = enumeration->key.empty() ? std::string(".") : enumeration->key;
    }
    return openDirectoryAt(where);
}

DirHandle openSubdirectory(DirHandle parent, std::string_view name) {
    Hold hold(hostLock());
    if (parent == NO_DIRECTORY) return openDirectoryAt(wholePath(name));
    Place where;
    if (!placeOf(parent, name, where)) return fail(EBADF, NO_DIRECTORY);
    where.shown += '/';
    DirHandle handle = openDirectoryAt(where);
    // The directory above is named in later lines as the walk names it: "a/b/"
    // and "..", opened as "a/b/../", goes on as "a/". (One record locked at a
    // time: the parent's path is taken before the new record is.)
    if (handle == NO_DIRECTORY || name != "..") return handle;
    std::string folded = openEnumerations.find(parent)->path;
    // For the parent "a/b/" this leaves "a/b", cut after its last slash to "a/". The parent "a/"
    // leaves "a" with no slash, so the new record keeps the path it was opened with.
    if (folded.ends_with('/')) folded.pop_back();
    const std::size_t slash = folded.rfind('/');
    if (slash != std::string::npos) openEnumerations.find(handle)->path = folded.substr(0, slash + 1);
    return handle;
}

int nextEntry(DirHandle handle) {
    Hold hold(hostLock());
    auto open = openEnumerations.find(handle);
    Enumeration* enumeration = open.get();
    setFailure(FAILURE_NONE);
    // The end is tested before the injected failure, so a failure position at or past the number
    // of names never shows.
    if (!enumeration || enumeration->next >= enumeration->names.size()) return 0;
    // The position stays put, so a repeated call fails again and entryName still gives the entry
    // before.
    if (enumeration->failAt && enumeration->next >= *enumeration->failAt) return fail(EIO, 0);
    // `next` counts the entries delivered, which is why the current one is at `next - 1` and 0
    // means none yet.
    ++enumeration->next;
    return 1;
}

std::string_view entryName(DirHandle handle) {
    Hold hold(hostLock());
    auto open = openEnumerations.find(handle);
    Enumeration* enumeration = open.get();
    if (!enumeration || enumeration->next == 0) return {};
    return enumeration->names[enumeration->next - 1];
}

int entryType(DirHandle handle) {
    Hold hold(hostLock());
    auto open = openEnumerations.find(handle);
    Enumeration* enumeration = open.get();
    if (!enumeration || enumeration->next == 0) return ENTRY_NONE;
    const std::string& name = enumeration->names[enumeration->next - 1];
    // These two are not among the node's children, so they are answered without a look-up.
    if (name == "." || name == "..") return ENTRY_DIRECTORY;
    std::string key;
    Node* node = resolvedNode(join(enumeration->key, name), key);
    // A name that resolves to nothing, such as a dangling link, counts as a file.
    return node && node->kind == Kind::DIRECTORY ? ENTRY_DIRECTORY : ENTRY_FILE;
}

bool directoryIdentity(DirHandle handle, DirectoryId& id) {
    Hold hold(hostLock());
    auto open = openEnumerations.find(handle);
    Enumeration* enumeration = open.get();
    // Looked up again on each call, so the answer is false once no node is left under that key.
    Node* node = enumeration ? nodeAt(enumeration->key) : nullptr;
    if (!node) return false;
    // The whole tree is one device; the node's id alone tells directories apart.
    id.device = 1;
    id.inode = node->id;
    return true;
}

void closeDirectory(DirHandle handle) {
    Hold hold(hostLock());
    auto open = openEnumerations.find(handle);
    Enumeration* enumeration = open.get();
    if (!enumeration) return;
    // Logged before the close, while the record still holds its path; a handle that is not open
    // logs nothing.
    note("closedir " + enumeration->path);
    openEnumerations.close(open);
}

