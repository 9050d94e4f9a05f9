// Names and paths that only Windows treats specially, through the Windows
// program under Wine: names the ANSI code page cannot hold, device names,
// trailing dots and blanks, paths past MAX_PATH, drive and UNC-style
// targets. On Linux these are ordinary names, and the same cases hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

}  // namespace
