/*
 * Builds the contract's trees in the fake host's memory by handing the work to the fake's own
 * functions. The fake is reset both when a root is made and when it is removed, so entries don't
 * carry over between trees. Since the root is ".", entering and leaving it need no work.
 */
#include "host/testing/contract_tree.h"

#include "host/fake/fake_host.h"

namespace contract {

// The in-memory tree is the current directory itself.
std::string makeRoot() {
    fake::reset();
    return ".";
}

void removeRoot(const std::string&) { fake::reset(); }

void addFile(const std::string& path, const std::string& content) { fake::addFile(path, content); }

void addDirectory(const std::string& path) { fake::addDirectory(path); }

void addLink(const std::string& path, const std::string& target) { fake::addLink(path, target); }

void addFifo(const std::string& path) { fake::addSpecial(path); }

std::string contentOf(const std::string& path) { return fake::createdFile(path); }

void sendStandardOutputTo(const std::string& path) { fake::standardOutputIs(path); }

void restoreStandardOutput() {}

void enterRoot(const std::string&) {}

void leaveRoot() {}

bool listsDanglingLinks() { return true; }

}  // namespace contract
