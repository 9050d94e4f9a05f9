/*
 * Keeps the tree as a flat map from canonical path to node, while each directory also lists the
 * names of its children; place and removeNode change both together so that they agree. Tests build
 * nodes under keys from keyOf, which is pure spelling, whereas resolve walks a path through the
 * nodes and follows links. The helpers in fake_state take no lock themselves, so callers must hold
 * hostLock, as the functions in fake do.
 */
#include "host/fake/tree.h"

#include "host/fake/fake_host.h"

namespace fake_state {

// Empty parts are skipped, so "/a//b/" gives "a" and "b"; whether the path was absolute or ended
// in a slash is for the caller to check.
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

// "a/b" gives "a", "/a" gives "/" and "a" gives "". Both "" and "/" are their own parents, so ".."
// in resolve never climbs above them.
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

std::string keyOf(std::string_view path) {
    std::string key = path.starts_with('/') ? "/" : "";
    for (const std::string& part : componentsOf(path)) {
        if (part != ".") key = join(key, part);
    }
    return key;
}

// The pointer stays valid while other nodes are added, since a std::map does not move its
// elements, but not after the node is removed.
Node* nodeAt(const std::string& key) {
    auto found = state().nodes.find(key);
    return found == state().nodes.end() ? nullptr : &found->second;
}

bool resolve(std::string_view path, std::string& key, int depth) {
    // The depth limit ends links that lead back to themselves. After a false answer `key` may hold
    // a path walked only part of the way.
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
            // Replaces `child` by the place the link leads to, so a following ".." starts from
            // there: with "l" linked to "d/e", the path "l/../f" goes to "d/e", then "d", then
            // "d/f".
            if (!resolve(node->target, child, depth + 1)) return false;
            node = nodeAt(child);
        }
        bool last = i + 1 == parts.size();
        // Only the last component may be something other than a directory, and not even that one
        // when a slash follows: "a.txt" resolves, "a.txt/" does not.
        if ((!last || mustBeDirectory) && node->kind != Kind::DIRECTORY) return false;
        key = child;
    }
    return true;
}

Node* resolvedNode(std::string_view path, std::string& key) {
    return resolve(path, key) ? nodeAt(key) : nullptr;
}

Node& place(const std::string& key, Kind kind) {
    State& s = state();
    if (Node* existing = nodeAt(key)) {
        existing->kind = kind;
        return *existing;
    }
    // Makes missing ancestors by calling back and forth with makeDirectory until one exists. That
    // needs "" and "/" in the map beforehand, as they are their own parents. An existing node
    // returned above, so no name is listed twice.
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
    // The slash keeps "a/bc" when "a/b" is removed. The loop visits the whole map because the
    // subtree need not be contiguous: "a/b-x" sorts between "a/b" and "a/b/c".
    std::string below = key + "/";
    for (auto it = s.nodes.begin(); it != s.nodes.end();) {
        if (it->first == key || it->first.starts_with(below)) {
            it = s.nodes.erase(it);
        } else {
            ++it;
        }
    }
}

Place wholePath(std::string_view path) { return Place{std::string(path), std::string(path)}; }

namespace {

std::string below(const std::string& directoryPath, std::string_view name) {
    std::string path = directoryPath;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += name;
    return path;
}

}  // namespace

bool placeOf(DirHandle directory, std::string_view name, Place& where) {
    if (directory == NO_DIRECTORY) {
        where = wholePath(name);
        return true;
    }
    const auto enumeration = openEnumerations.find(directory);
    // As a descriptor number of another table would name something else.
    if (!enumeration || enumeration->table != tableOfThread()) return false;
    where.shown = below(enumeration->path, name);
    where.lookup = join(enumeration->key, std::string(name));
    // An empty name in the current directory joins to "", which resolve rejects; "." leads to the
    // same directory.
    if (where.lookup.empty()) where.lookup = ".";
    return true;
}

}  // namespace fake_state

// --- Building the tree and looking at it, for the tests -----------------

namespace fake {

using namespace fake_state;

void addFile(const std::string& path, const std::string& content) {
    Hold hold(hostLock());
    Node& node = place(keyOf(path), Kind::FILE);
    node.content = content;
    node.contentAtRead.reset();
    State& s = state();
    // Each addition gets a later time, so a file added again with content of the same size still
    // differs in its times.
    s.clockNs += 1'000'000;
    node.modifiedNs = node.changedNs = s.clockNs;
}

void setStandardInput(const std::string& bytes) {
    Hold hold(hostLock());
    state().standardInput = bytes;
}

void setFileTimes(const std::string& path, std::int64_t modifiedNs, std::int64_t changedNs) {
    Hold hold(hostLock());
    if (Node* node = nodeAt(keyOf(path))) {
        node->modifiedNs = modifiedNs;
        node->changedNs = changedNs;
    }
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

// Follows links, and answers an empty string for a missing node or a directory as well as for an
// empty file; exists tells a missing node apart.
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

}  // namespace fake
