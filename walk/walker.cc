#include "walk/walker.h"

#include <functional>
#include <unordered_set>

#include "host/failure.h"
#include "report/problems.h"
#include "walk/selection.h"

namespace {

struct DirectoryIdHash {
    std::size_t operator()(const DirectoryId& id) const {
        return std::hash<std::uint64_t>{}(id.inode * 31 + id.device);
    }
};

using VisitedDirectories = std::unordered_set<DirectoryId, DirectoryIdHash>;

// A directory that cannot be opened hides everything below it, so it is a
// problem of the run, told under the path the walk composed for it.
DirHandle openDirectoryOrReport(const std::string& path) {
    DirHandle directory = openDirectory(path);
    if (directory == NO_DIRECTORY) reportProblem(path, lastFailure());
    return directory;
}

// nextEntry answers 0 both at the end and after a failure; only the failure
// leaves a reason, and the entries after it stay unseen.
void reportListingFailure(const DirFrame& frame) {
    if (int failure = lastFailure(); failure != FAILURE_NONE) reportProblem(frame.dirPath, failure);
}

// Records `directory` as walked; false when it was walked already.
bool firstVisit(DirHandle directory, VisitedDirectories& visited) {
    DirectoryId id;
    if (!directoryIdentity(directory, id)) return true;
    return visited.insert(id).second;
}

void enterSubdirectory(const DirFrame& parent, std::string_view name, const Settings& settings,
                       DirStack& stack, VisitedDirectories& visited) {
    std::string childPath = parent.dirPath;
    childPath += name;
    childPath += settings.pathSeparator;
    DirHandle child = openDirectoryOrReport(childPath);
    if (child == NO_DIRECTORY) return;
    if (!firstVisit(child, visited)) {
        closeDirectory(child);
        return;
    }
    stack.push_back(DirFrame{child, std::move(childPath)});
}

}  // namespace

std::string rootPathOf(std::string_view target, std::string_view separator) {
    const std::string joined = std::string(target) + std::string(separator);
    const std::string doubled = std::string(separator) + std::string(separator);
    std::string root;
    std::size_t at = 0;
    while (at < joined.size()) {
        if (!separator.empty() && joined.compare(at, doubled.size(), doubled) == 0) {
            root += separator;
            at += doubled.size();
        } else {
            root += joined[at++];
        }
    }
    return root;
}

void walkDirectory(const Settings& settings, DirStack& stack, ResultList& results,
                   unsigned char* readBuffer) {
    std::string rootPath = rootPathOf(settings.target, settings.pathSeparator);
    DirHandle root = openDirectoryOrReport(rootPath);
    if (root == NO_DIRECTORY) return;
    VisitedDirectories visited;
    firstVisit(root, visited);
    stack.push_back(DirFrame{root, std::move(rootPath)});
    while (!stack.empty()) {
        DirFrame& top = stack.back();
        if (nextEntry(top.handle) == 0) {
            reportListingFailure(top);
            closeDirectory(top.handle);
            stack.pop_back();
            continue;
        }
        std::string_view name = entryName(top.handle);
        if (name == ".." || name == ".") continue;
        if (entryType(top.handle) == ENTRY_DIRECTORY) {
            if (settings.recursive) enterSubdirectory(top, name, settings, stack, visited);
            continue;
        }
        selectEntry(top.dirPath, name, settings, results, readBuffer);
    }
}
