// The selection rules for one file met on a directory walk: the suffix lists
// and the executable signature. (The limits are the record's:
// report/reporter.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "density/file_at.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// The text after the last "." of `name`; empty when the name has no "." or
// ends in one.
std::string_view extensionOf(std::string_view name);

// True when the lower-cased `extension` equals one of the items of the star
// form `starList` (*dll*exe* holds dll and exe; ** holds the empty item).
bool suffixMatches(std::string_view extension, std::string_view starList);

// False when the suffix lists (-s, -S) leave the file `name` out.
bool passesSuffixLists(std::string_view name, const Settings& settings);

// Whether the signature rules (-pe, -PE) are in force.
bool signatureMatters(const Settings& settings);

// False when the signature rules (-pe, -PE) leave `file` out. Puts the
// answer in `tested.signature` (NOT_READ when the file could not be opened)
// and in `tested.failure` the reason to tell when the file is left out
// because its signature could not be read (-pe), or FAILURE_OUT_OF_HANDLES
// when the test could not even open it for want of descriptors; else
// FAILURE_NONE.
bool passesSignatureRules(const FileAt& file, const Settings& settings, Measurement& tested);

// A file's shard key: FNV-1a (64 bits) over the bytes of its path below the
// target (with --from-list, its name as the list gives it), each of the
// system's separators taken as "/", so that the key of a file is the same on
// every system and every host a shard runs on.
std::uint64_t shardKeyOf(std::string_view pathBelowTarget, std::string_view separator);

// Whether --shard I/N (if given) leaves the file to this run: its key modulo
// N is I.
bool inShard(std::string_view pathBelowTarget, const Settings& settings);
