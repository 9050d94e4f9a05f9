// What the run shows and records of a file and, with --members, of each of
// its members: a member is judged by the same rules as a file met on the
// walk (the suffix lists by its own name, the signature rules by its own
// first bytes, the limits by its own density), and recorded as a result of
// its own, named by its archive's path and its name (settings/member_name.h).
#pragma once

#include <string_view>

#include "report/reporter.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// Whether the rules let the member `name` with `signature` through: the
// suffix lists look at the extension of the name's last part (after its
// last "/").
bool memberPassesRules(std::string_view name, Signature signature, const Settings& settings);

// reportFile for `file`, then for each of its members the rules let
// through; gives the members back (releaseMembers) once shown.
void reportWithMembers(Reporter& reporter, const Settings& settings, const MeasuredFile& file);
