/*
 * Checks that board lines are only recorded under a private root, in call order, and that waits
 * follow ROUTER_TIME_SCALE.
 */
#include "common/platform/board.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Board, LinesAreRecordedUnderAPrivateRootAndWaitsScaled)
{
    rtest::PrivateRoot root;
    root.enter();
    EXPECT_EQ(io_set(2, 0), 0);
    EXPECT_EQ(io_set(4, 1), 0);
    EXPECT_EQ(root.commands(), (std::vector<std::string>{"io_set 2 0", "io_set 4 1"}));
    ::unsetenv("ROUTER_TIME_SCALE");
    // Without a factor the wait stays whole; "0.01" makes 30 of 3000, and unreadable text changes
    // nothing.
    EXPECT_EQ(router_scaled_ms(3000), 3000);
    ::setenv("ROUTER_TIME_SCALE", "0.01", 1);
    EXPECT_EQ(router_scaled_ms(3000), 30);
    ::setenv("ROUTER_TIME_SCALE", "junk", 1);
    EXPECT_EQ(router_scaled_ms(3000), 3000);
    ::unsetenv("ROUTER_TIME_SCALE");
    root.leave();
}

}  // namespace
