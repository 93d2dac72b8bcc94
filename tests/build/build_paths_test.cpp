// The paths the build gives a program, read by name.

#include <gtest/gtest.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

TEST(BuildPaths, ANameTheProgramWasGivenNoPathUnderIsRefused) {
    EXPECT_EQ(failureOf([] { (void)buildPath("TARNEL_NOT_GIVEN"); }),
              "no build path TARNEL_NOT_GIVEN was given to this program");
}

}  // namespace
}  // namespace tarnel::testing
