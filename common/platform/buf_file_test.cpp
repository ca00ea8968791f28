/*
 * Checks the text writer and the watchdog stamp through the files they leave under a private root.
 */
#include "common/platform/buf_file.h"

#include "common/platform/watchdog.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(BufToFile, ReplacesTheWholeFile)
{
    rtest::PrivateRoot root;
    root.enter();
    const std::string path = root.path("/tmp/.iotrmotest");
    EXPECT_EQ(buf_to_file(path.c_str(), "openCloudProxyChannel\nsecond line"), 0);
    EXPECT_EQ(root.read_file("/tmp/.iotrmotest"), "openCloudProxyChannel\nsecond line");
    // Empty text is valid and empties the file; only a null text is an error.
    EXPECT_EQ(buf_to_file(path.c_str(), ""), 0);
    EXPECT_EQ(root.read_file("/tmp/.iotrmotest"), "");
    // This path lies outside the private root, so its missing folder is not created and the write
    // fails.
    EXPECT_EQ(buf_to_file("/nonexistent-folder-of-this-host/file", "x"), -1);
    EXPECT_EQ(buf_to_file(nullptr, "x"), -1);
}

TEST(Watchdog, KickStampsTheUptimeAndIsRecorded)
{
    rtest::PrivateRoot root;
    root.enter();
    root.write_file("/proc/uptime", "777.10 3.00\n");
    usr_wdg();
    // The fraction of 777.10 is dropped.
    EXPECT_EQ(root.read_file("/tmp/.usr_wdg"), "777\n");
    EXPECT_EQ(root.commands(), std::vector<std::string>{"usr_wdg"});
}

}  // namespace
