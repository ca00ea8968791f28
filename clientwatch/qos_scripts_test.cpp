/*
 * Compares the texts returned by the two script builders with complete expected scripts, then
 * probes the limits: client counts below zero or past the records, rates and shares out of range,
 * and names or addresses that do not belong in a shell line. The tests work on returned strings
 * alone, so they write no script and run no command. The expected texts are spelled out in full,
 * so any change to the wording or order of a script line has to be made here too.
 */
#include "qos_scripts.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Three clients, uplink 2000, downlink 1000, share 60. The uplink splits into 800 and 1200 kbit,
// and 1200 kbit over three clients is 400000 bit each; the downlink splits into 400 and 600 kbit,
// or 200000 bit each.
const char kHtbThreeClients[] =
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
    "$TC class add dev usb0 parent 1:2 classid 1:3 htb rate 400000bit ceil 400000bit burst 6k quantum 1518\n"
    "$TC class add dev usb0 parent 1:2 classid 1:4 htb rate 400000bit ceil 400000bit burst 6k quantum 1518\n"
    "$TC class add dev usb0 parent 1:2 classid 1:5 htb rate 400000bit ceil 400000bit burst 6k quantum 1518\n"
    "$TC filter add dev usb0 parent 1:0 protocol ip prio 2 handle 3 fw flowid 1:3\n"
    "$TC filter add dev usb0 parent 1:0 protocol ip prio 2 handle 4 fw flowid 1:4\n"
    "$TC filter add dev usb0 parent 1:0 protocol ip prio 2 handle 5 fw flowid 1:5\n"
    "$TC qdisc add dev imq0 root handle 1: htb default 330\n"
    "$TC class add dev imq0 parent 1: classid 1:1 htb rate 100mbit burst 1000k quantum 1518\n"
    "$TC class add dev imq0 parent 1:1 classid 1:330 htb rate 400kbit ceil 400kbit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:1 classid 1:2 htb rate 600kbit ceil 600kbit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:2 classid 1:3 htb rate 200000bit ceil 200000bit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:2 classid 1:4 htb rate 200000bit ceil 200000bit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:2 classid 1:5 htb rate 200000bit ceil 200000bit burst 6k quantum 1518\n"
    "$TC filter add dev imq0 parent 1:0 protocol ip prio 2 handle 3 fw flowid 1:3\n"
    "$TC filter add dev imq0 parent 1:0 protocol ip prio 2 handle 4 fw flowid 1:4\n"
    "$TC filter add dev imq0 parent 1:0 protocol ip prio 2 handle 5 fw flowid 1:5\n";

// Without clients there are no classes under 1:2 and no filters, but 1:2 and 1:330 are still made.
// At a share of 50 the uplink of 1000 splits into 500 and 500 kbit, and the downlink of 2000 into
// 1000 and 1000.
const char kHtbNoClient[] =
    "#!/bin/sh\n"
    "TC=/usr/sbin/tc\n"
    "IPTABLES=/usr/sbin/iptables\n"
    "IP=/usr/sbin/ip\n"
    "$TC qdisc del dev ppp0 root 2>/dev/null>/dev/null \n"
    "$TC qdisc del dev imq0 root 2>/dev/null>/dev/null \n"
    "$TC qdisc add dev ppp0 root handle 1: htb default 330\n"
    "$TC class add dev ppp0 parent 1: classid 1:1 htb rate 100mbit burst 1000k quantum 1518\n"
    "$TC class add dev ppp0 parent 1: classid 1:330 htb rate 500kbit ceil 500kbit burst 6k quantum 1518\n"
    "$TC class add dev ppp0 parent 1:1 classid 1:2 htb rate 500kbit ceil 500kbit burst 6k quantum 1518\n"
    "$TC qdisc add dev imq0 root handle 1: htb default 330\n"
    "$TC class add dev imq0 parent 1: classid 1:1 htb rate 100mbit burst 1000k quantum 1518\n"
    "$TC class add dev imq0 parent 1:1 classid 1:330 htb rate 1000kbit ceil 1000kbit burst 6k quantum 1518\n"
    "$TC class add dev imq0 parent 1:1 classid 1:2 htb rate 1000kbit ceil 1000kbit burst 6k quantum 1518\n";

// The fixed start of the iptables script. Joined directly to kIptablesTail, it is the full text
// expected when no record gets a rule.
const char kIptablesHead[] =
    "#!/bin/sh\n"
    "IPTABLES=/usr/sbin/iptables\n"
    "iptables -t mangle -F WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -X WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -N WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -D FORWARD -j WIRELESS_QOS_IPTABLES\n"
    "iptables -t mangle -I FORWARD -j WIRELESS_QOS_IPTABLES\n";
const char kIptablesTail[] = "iptables -t mangle -F SVQOS_htb\n";

TEST(HtbScript, SharesTheBandwidthAmongTheClients)
{
    // Uplink comes before downlink in the arguments; the values differ so that a swap of the two
    // would show.
    EXPECT_EQ(htb_script_text(3, 2000, 1000, 60, "usb0"), kHtbThreeClients);
    EXPECT_EQ(htb_script_text(0, 1000, 2000, 50, "ppp0"), kHtbNoClient);
    // A negative count is held at 0, so the text equals the one for no clients.
    EXPECT_EQ(htb_script_text(-4, 1000, 2000, 50, "ppp0"), kHtbNoClient);
}

TEST(HtbScript, HeldToTheRecordsAndSaneSettings)
{
    // Held to 128 clients, the last index is 127 and its class 127 + 3 = 130. The space at the end
    // of the search text makes it match the whole id.
    const std::string many = htb_script_text(100000, 1000, 1000, 50, "usb0");
    EXPECT_NE(many.find("classid 1:130 "), std::string::npos);
    EXPECT_EQ(many.find("classid 1:131 "), std::string::npos);
    // A share above 100 % and negative rates: no overflow, no negative rate.
    const std::string odd = htb_script_text(1, -5, 2147483647, 2147483647, "usb0");
    // The share is held at 100, so nothing is left for the default class on either device.
    EXPECT_NE(odd.find("classid 1:330 htb rate 0kbit"), std::string::npos);
    // One client gets the whole downlink: 2147483647 * 100 * 10 = 2147483647000 bit, which needs
    // the 64-bit arithmetic in device_classes.
    EXPECT_NE(odd.find("imq0 parent 1:2 classid 1:3 htb rate 2147483647000bit"), std::string::npos);
    // A WAN name that is no interface name never reaches the script.
    const std::string evil = htb_script_text(1, 10, 10, 50, "x;reboot");
    EXPECT_EQ(evil.find("reboot"), std::string::npos);
    // The two spaces after "dev" show where the refused name was dropped; the line itself is still
    // written.
    EXPECT_NE(evil.find("$TC qdisc add dev  root handle 1:"), std::string::npos);
}

TEST(IptablesScript, OneMarkPerKeptClientNeverPastTheRecords)
{
    clientwatch cw;
    const char* ips[] = {"192.168.1.20", "192.168.1.21", "10.0.0.9"};
    for (int i = 0; i < 3; ++i) std::snprintf(cw.wirelessClientEffectNew[i].ip, 32, "%s", ips[i]);
    // The script builder does not read kept; it goes by the stored count and the addresses alone.
    cw.kept = 3;
    // Indexes 0, 1 and 2 give marks 3, 4 and 5, with one rule for each direction.
    const std::string three = std::string(kIptablesHead) +
                              "iptables -t mangle -A WIRELESS_QOS_IPTABLES -s 192.168.1.20 -j MARK --set-mark 0x3\n"
                              "iptables -t mangle -A WIRELESS_QOS_IPTABLES -d 192.168.1.20 -j MARK --set-mark 0x3\n"
                              "iptables -t mangle -A WIRELESS_QOS_IPTABLES -s 192.168.1.21 -j MARK --set-mark 0x4\n"
                              "iptables -t mangle -A WIRELESS_QOS_IPTABLES -d 192.168.1.21 -j MARK --set-mark 0x4\n"
                              "iptables -t mangle -A WIRELESS_QOS_IPTABLES -s 10.0.0.9 -j MARK --set-mark 0x5\n"
                              "iptables -t mangle -A WIRELESS_QOS_IPTABLES -d 10.0.0.9 -j MARK --set-mark 0x5\n" +
                              kIptablesTail;
    // A count of 1000000 is held to 128 and one of -3 to 0. The records stay the same for all the
    // cases; only the count changes.
    const struct {
        int stored;
        std::string text;
    } cases[] = {
        {3, three},
        {1000000, three},  // the count says more than was kept: cleared records give no line
        {0, std::string(kIptablesHead) + kIptablesTail},
        {-3, std::string(kIptablesHead) + kIptablesTail},
    };
    for (const auto& c : cases) {
        cw.wirelessClientEffectNumStored = c.stored;
        EXPECT_EQ(iptables_script_text(cw), c.text) << c.stored;
    }
    // Spoils the middle record only. The third client must keep mark 0x5 and not move up to 0x4,
    // since the mark comes from the record's index.
    std::snprintf(cw.wirelessClientEffectNew[1].ip, 32, "%s", "1.2.3.4;x");  // not a dotted address
    cw.wirelessClientEffectNumStored = 3;
    const std::string text = iptables_script_text(cw);
    EXPECT_EQ(text.find("1.2.3.4"), std::string::npos);
    EXPECT_NE(text.find("-s 10.0.0.9 -j MARK --set-mark 0x5\n"), std::string::npos);

    // Marks past 9 are hexadecimal, as the htb filters read them.
    for (int i = 0; i < 12; ++i) std::snprintf(cw.wirelessClientEffectNew[i].ip, 32, "10.0.0.%d", i);
    cw.wirelessClientEffectNumStored = 12;
    // The last of twelve records has index 11, so its mark is 14, written 0xe.
    EXPECT_NE(iptables_script_text(cw).find("-d 10.0.0.11 -j MARK --set-mark 0xe\n"), std::string::npos);
}

}  // namespace
