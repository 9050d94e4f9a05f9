// Builds the trees of the host contract test, once on the real file system
// and once in the in-memory host, so one test source checks both hosts.
#pragma once

#include <string>

namespace contract {

// A fresh, empty directory for one test; its path, without a trailing "/".
std::string makeRoot();
// Removes what makeRoot made, with everything in it.
void removeRoot(const std::string& root);

// Paths are whole paths (under the root); parents exist already.
void addFile(const std::string& path, const std::string& content);
void addDirectory(const std::string& path);
// `target` is a whole path too.
void addLink(const std::string& path, const std::string& target);
void addFifo(const std::string& path);

// Whether an enumeration lists a link whose target is missing (Wine hides
// such links from Windows programs).
bool listsDanglingLinks();

// The bytes a file holds now (for files written through the host).
std::string contentOf(const std::string& path);

// Makes the existing file `path` the one the standard output writes to, until
// restoreStandardOutput.
void sendStandardOutputTo(const std::string& path);
void restoreStandardOutput();

// Makes `root` the current directory until leaveRoot.
void enterRoot(const std::string& root);
void leaveRoot();

}  // namespace contract
