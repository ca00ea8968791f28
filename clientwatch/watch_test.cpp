// A whole pass of clientwatch under a private root: fixed portal list,
// neighbour table and lease file in; settings, scripts and recorded commands
// out.
#include "watch.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const char kArp[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.20     0x1         0x2         00:11:22:33:44:55     *        br0\n"
    "192.168.1.21     0x1         0x2         00:11:22:33:44:66     *        br0\n"
    "192.168.1.22     0x1         0x2         00:11:22:33:44:77     *        br0\n";

// Three different cases for the sweep: the MAC ending in 55 stays listed, the one ending in 99 is
// pruned by the check just before, and the one ending in 88 was never listed.
const char kLeases[] =
    "1700000000 00:11:22:33:44:55 192.168.1.20 phone 01:00:11:22:33:44:55\n"
    "1700000001 00:11:22:33:44:99 192.168.1.21 tablet *\n"
    "1700000002 00:11:22:33:44:88 192.168.1.40 laptop *\n";

// Expected after one of three clients is pruned. Uplink 2000 at 60 % leaves 1200 kbit for clients,
// 600000 bit each; downlink 4000 leaves 2400 kbit, 1200000 bit each.
const char kHtb[] =
    "#!/bin/sh\n"
    "TC=/usr/sbin/tc\n"
    "IPTABLES=/usr/sbin/iptables\n"
    "IP=/usr/sbin/ip\n"
    "$TC qdisc del dev usb0 root 2>/dev/null>/dev/null \n"
    "$TC qdisc del dev imq0 root 2>/dev/null>/dev/null \n"
    "$TC qdisc add dev usb0 root handle 1: htb default 330\n"
    "$TC class add dev usb0 parent 1: classid 1:1 htb rate 100mbit burst 1000k quantum 1518\n"
    "$TC class add dev usb0 parent 1: classid 1:330 htb rate 800kbit ceil 800kbit burst 6k quantum 1518\n"
    "$TC class add dev usb0 parent 1:1 classid 1:2 htb rate 1200kbit ceil 1200kbit burst 6k quantum 1518\n"
    "$TC class add dev usb0 parent 1:2 classid 1:3 htb rate 600000bit ceil 600000bit burst 6k quantum 1518\n"
    "$TC class add dev usb0 parent 1:2 classid 1:4 htb rate 600000bit ceil 600000bit burst 6k quantum 1518\n"
    "$TC filter add dev usb0 parent 1:0 protocol ip prio 2 handle 3 fw flowid 1:3\n"
    "$TC filter add dev usb0 parent 1:0 protocol ip prio 2 handle 4 fw flowid 1:4\n"
    "$TC qdisc add dev imq0 root handle 1: htb default 330\n"
    "$TC class add dev imq0 parent 1: classid 1:1 htb rate 100mbit burst 1000k quantum 1518\n"
    "$TC class add dev imq0 parent 1:1 classid 1:330 htb rate 1600kbit ceil 1600kbit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:1 classid 1:2 htb rate 2400kbit ceil 2400kbit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:2 classid 1:3 htb rate 1200000bit ceil 1200000bit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:2 classid 1:4 htb rate 1200000bit ceil 1200000bit burst 6k quantum 1518\n"
    "$TC filter add dev imq0 parent 1:0 protocol ip prio 2 handle 3 fw flowid 1:3\n"
    "$TC filter add dev imq0 parent 1:0 protocol ip prio 2 handle 4 fw flowid 1:4\n";

const char kIptables[] =
    "#!/bin/sh\n"
    "IPTABLES=/usr/sbin/iptables\n"
    "iptables -t mangle -F WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -X WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -N WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -D FORWARD -j WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -I FORWARD -j WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -A WIRELESS_QOS_IPTABLES -s 192.168.1.20 -j MARK --set-mark 0x3\n"
    "iptables -t mangle -A WIRELESS_QOS_IPTABLES -d 192.168.1.20 -j MARK --set-mark 0x3\n"
    "iptables -t mangle -A WIRELESS_QOS_IPTABLES -s 192.168.1.22 -j MARK --set-mark 0x4\n"
    "iptables -t mangle -A WIRELESS_QOS_IPTABLES -d 192.168.1.22 -j MARK --set-mark 0x4\n"
    "iptables -t mangle -F SVQOS_htb\n";

// Gives each test its own root with the same settings, neighbour table and leases. The portal's
// list is left out, so a test that needs one sets it itself.
class ClientWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that the settings and files that follow belong to the private root.
        root.enter();
        nvram_set("syslog_pri_ur", "7");
        nvram_set("wshaper_uplink_", "2000");
        nvram_set("wshaper_downlink_", "4000");
        nvram_set("wshaper_wireless_", "60");
        // The WAN device whose name kHtb expects in its uplink half.
        nvtmp_set("wan_iface", "usb0");
        root.write_file("/proc/net/arp", kArp);
        root.write_file("/tmp/dnsmasq.leases", kLeases);
    }
    rtest::PrivateRoot root;
};

TEST_F(ClientWatch, PassPrunesTheListAndWritesTheScripts)
{
    nvram_set("wifidoglist", "192.168.1.20=00:11:22:33:44:55 192.168.1.21=00:11:22:33:44:99 192.168.1.22=00:11:22:33:44:77");
    nvram_set("wifidogcount", "3");
    // Starts with an entry, so the test also shows that a gone client is appended after '\r' and
    // does not replace what was there.
    nvram_set("off_list", "10.0.0.1=aa");
    clientwatch cw;
    clientwatch_pass(&cw);

    // The rewritten list has a space after every entry, the last one included, though the input
    // had none at its end.
    EXPECT_STREQ(nvram_safe_get("wifidoglist"), "192.168.1.20=00:11:22:33:44:55 192.168.1.22=00:11:22:33:44:77 ");
    EXPECT_STREQ(nvram_safe_get("wifidogcount"), "2");
    EXPECT_STREQ(nvram_safe_get("off_list"), "10.0.0.1=aa\r192.168.1.21=00:11:22:33:44:99");
    EXPECT_EQ(root.read_file("/tmp/wirelessQos.htb"), kHtb);
    EXPECT_EQ(root.read_file("/tmp/wirelessQos.iptables"), kIptables);
    EXPECT_NE(root.messages().find("]: wifi client [192.168.1.21=00:11:22:33:44:99] not active,erase from list\n"),
              std::string::npos);
    EXPECT_EQ(root.commands(),
              (Lines{"iptables -t mangle -D WiFiDog_br0_Outgoing -s 192.168.1.21 -m mac --mac-source 00:11:22:33:44:99 "
                     "-j MARK --or-mark 0x02000000",
                     "iptables -t mangle -D WiFiDog_br0_Incoming -d 192.168.1.21 -j ACCEPT",
                     "dhcp_release br0 192.168.1.21 00:11:22:33:44:99", root.path("/tmp/wirelessQos.htb"),
                     root.path("/tmp/wirelessQos.iptables"),
                     // the sweep: leases whose MAC the rewritten list lacks
                     "dhcp_release br0 192.168.1.21 00:11:22:33:44:99", "dhcp_release br0 192.168.1.40 00:11:22:33:44:88"}));

    // Nothing changed since: no script is written or run again.
    ::unlink(root.path("/tmp/wirelessQos.htb").c_str());
    ::unlink(root.path("/var/log/commands").c_str());
    ::unlink(root.path("/tmp/dnsmasq.leases").c_str());
    // The list now has the very form the check builds, so the comparison finds it equal and the
    // check returns before the scripts. With the lease file removed, the sweep has nothing to
    // release either.
    clientwatch_pass(&cw);
    EXPECT_FALSE(root.exists("/tmp/wirelessQos.htb"));
    EXPECT_TRUE(root.commands().empty());
}

TEST_F(ClientWatch, EveryClientGoneLeavesTheBareScripts)
{
    // The address is absent from the neighbour table, so the only client is gone. At 31 characters
    // the list is long enough to be checked.
    nvram_set("wifidoglist", "192.168.1.30=00:11:22:33:44:00 ");
    nvram_set("wifidogcount", "1");
    clientwatch cw;
    clientwatch_check(&cw);
    EXPECT_STREQ(nvram_safe_get("wifidoglist"), "");
    EXPECT_STREQ(nvram_safe_get("wifidogcount"), "0");
    const std::string htb = root.read_file("/tmp/wirelessQos.htb");
    // No class hangs under 1:2 when the count is 0, but 1:2 itself keeps its 60 % share: 2400 of
    // 4000 kbit.
    EXPECT_EQ(htb.find("parent 1:2 classid"), std::string::npos);
    EXPECT_NE(htb.find("$TC class add dev imq0 parent 1:1 classid 1:2 htb rate 2400kbit"), std::string::npos);
    EXPECT_EQ(root.read_file("/tmp/wirelessQos.iptables").find("-A WIRELESS_QOS_IPTABLES"), std::string::npos);
}

TEST_F(ClientWatch, ShortListIsNotCheckedButLeasesAreSwept)
{
    // Exactly 10 characters, the longest list that is still left unchecked.
    nvram_set("wifidoglist", "1.2.3.4=a ");
    clientwatch cw;
    clientwatch_pass(&cw);
    EXPECT_STREQ(nvram_safe_get("wifidoglist"), "1.2.3.4=a ");
    // None of the three MACs occurs in the short list, so all leases are released in file order,
    // and no rule is deleted and no script run.
    EXPECT_EQ(root.commands(), (Lines{"dhcp_release br0 192.168.1.20 00:11:22:33:44:55",
                                      "dhcp_release br0 192.168.1.21 00:11:22:33:44:99",
                                      "dhcp_release br0 192.168.1.40 00:11:22:33:44:88"}));
}

TEST_F(ClientWatch, ProgramLogsItsWaitAndRunsAPass)
{
    // 5 minutes become 300 seconds; the second case expects the default of 60.
    const struct {
        const char* timeout;
        const char* line;
    } cases[] = {{"5", "clientwatch: starting now...., nWaitTime=300!"}, {"", "clientwatch: starting now...., nWaitTime=60!"}};
    for (const auto& c : cases) {
        // The command log is removed along with each new setting, so a command seen below comes
        // from this run of the program and not from the case before.
        nvram_set("wd_timeout", c.timeout);
        ::unlink(root.path("/var/log/commands").c_str());
        rtest::Program p(root, rtest::binary_path("clientwatch"));
        ASSERT_TRUE(p.start());
        EXPECT_TRUE(root.wait_log(c.line, 10000));
        // This is the last lease in the file, so its release shows that the sweep got to the end.
        EXPECT_TRUE(root.wait_command("dhcp_release br0 192.168.1.40 00:11:22:33:44:88", 10000));
        // The program loops without end, so it must still be alive after its first pass and has to
        // be stopped by the test.
        EXPECT_TRUE(p.running());
        p.stop();
    }
}

}  // namespace
