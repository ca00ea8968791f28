/*
 * Feeds made-up kernel and rc files to the small readers through a private root and checks the
 * values they return. Each file is written just before the call that reads it, and rewriting it
 * within a test shows that nothing is cached between calls.
 */
#include "common/platform/procfs.h"

#include "common/platform/action_time.h"
#include "common/platform/netif.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class ProcFiles : public ::testing::Test {
protected:
    void SetUp() override { root.enter(); }
    rtest::PrivateRoot root;
};

TEST_F(ProcFiles, KernelFilesUnlessTheRootHasAStandIn)
{
    // The root has no proc files yet, so these three checks run against the real kernel.
    EXPECT_EQ(proc_path("/proc/meminfo"), "/proc/meminfo");
    EXPECT_GE(proc_uptime_seconds(), 0);
    EXPECT_GT(proc_memfree_kb(), 0u);
    root.write_file("/proc/uptime", "86400.99 12.00\n");
    root.write_file("/proc/meminfo", "MemTotal:  60000 kB\nMemFree:     499 kB\nMemAvailable: 9000 kB\n");
    EXPECT_EQ(proc_path("/proc/meminfo"), root.path("/proc/meminfo"));
    // The fraction is cut, not rounded: 86400.99 gives 86400.
    EXPECT_EQ(proc_uptime_seconds(), 86400);
    EXPECT_EQ(proc_memfree_kb(), 499u);
    root.write_file("/proc/meminfo", "MemTotal: 60000 kB\n");
    EXPECT_EQ(proc_memfree_kb(), 0u);
    root.write_file("/proc/uptime", "garbage");
    EXPECT_EQ(proc_uptime_seconds(), -1);
}

TEST_F(ProcFiles, RcActionAgeFromItsStartOrItsFile)
{
    EXPECT_EQ(check_action_time(), 0);  // no action
    root.write_file("/proc/uptime", "1000.50 1.00\n");
    root.write_file("/tmp/.rc_action", "3 880\n");
    // Uptime 1000 less the start at 880 gives 120 seconds.
    EXPECT_EQ(check_action_time(), 120);
    root.write_file("/tmp/.rc_action", "3 2000\n");  // start after now: just begun
    EXPECT_EQ(check_action_time(), 0);
    root.write_file("/tmp/.rc_action", "0 10\n");  // no action in progress
    EXPECT_EQ(check_action_time(), 0);
    root.write_file("/tmp/.rc_action", "1\n");  // no start: the file's age
    // The file was written a moment ago, so its age is close to 0; 5 leaves room for a slow
    // machine.
    EXPECT_LE(check_action_time(), 5);
}

TEST_F(ProcFiles, NeighbourTableGivesCompleteEntriesOnly)
{
    root.write_file("/proc/net/arp",
                    "IP address       HW type     Flags       HW address            Mask     Device\n"
                    "192.168.1.20     0x1         0x2         00:11:22:33:44:55     *        br0\n"
                    "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        br0\n"
                    "192.168.1.2      0x1         0x6         aa:bb:cc:dd:ee:ff     *        br0\n");
    const struct {
        const char* ip;
        int rc;
        const char* mac;
    } cases[] = {
        {"192.168.1.20", 0, "00:11:22:33:44:55"},
        {"192.168.1.2", 0, "aa:bb:cc:dd:ee:ff"},
        {"192.168.1.21", -1, ""},  // incomplete
        {"192.168.1.200", -1, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        // Starts as junk to show that a failed lookup empties the buffer.
        char mac[32] = "junk";
        EXPECT_EQ(get_mac_from_ip(c.ip, mac, sizeof mac), c.rc) << c.ip;
        EXPECT_STREQ(mac, c.mac) << c.ip;
    }
    // A MAC needs 17 characters and a NUL; with 8 bytes the call fails rather than giving a cut
    // address.
    char small[8];
    EXPECT_EQ(get_mac_from_ip("192.168.1.20", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST_F(ProcFiles, WanFaceFromTheVolatileStore)
{
    EXPECT_STREQ(get_wan_face(), "");
    nvtmp_set("wan_iface", "usb0");
    EXPECT_STREQ(get_wan_face(), "usb0");
}

}  // namespace
