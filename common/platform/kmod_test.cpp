/*
 * Checks that module loads are recorded in call order under a private root, and that an empty name
 * leaves no record.
 */
#include "common/platform/kmod.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

namespace {

TEST(Kmod, LoadsAreRecordedUnderAPrivateRoot)
{
    rtest::PrivateRoot root;
    root.enter();
    EXPECT_EQ(insmod("spidev"), 0);
    EXPECT_EQ(insmod("spi_gpio"), 0);
    EXPECT_EQ(insmod(""), -1);
    EXPECT_EQ(root.commands(), (std::vector<std::string>{"insmod spidev", "insmod spi_gpio"}));
    root.leave();
}

}  // namespace
