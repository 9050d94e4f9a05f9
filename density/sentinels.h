// What calculateDensity answers in place of a density. Recognised by exact
// comparison; they sort after every ordinary density and are never printed as
// numbers in the report.
#pragma once

constexpr double DENSITY_EMPTY = 88888888.0;  // a file of 0 bytes
constexpr double DENSITY_ERROR = 99999999.0;  // missing, a directory, unreadable
