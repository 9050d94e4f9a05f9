/*
 * Runs the program with no arguments and compares its standard output byte by byte, then its exit
 * status.
 */
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

TEST(Smoke, NoParametersShowTheHelpScreenAndTheFinalEmptyLine) {
    TempTree tree;
    RunResult result = run({}, tree.root);
    EXPECT_BYTES(helpScreen() + "\r\n", result.out);
    EXPECT_EQ(0, result.status);
}

}  // namespace
