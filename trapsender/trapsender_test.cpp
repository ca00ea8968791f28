// The trap sender against Debian's snmptrapd on a loopback port: the
// manager logs each notification with its variables in numeric form.
#include "snmp_trap.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Milliseconds for the log wait: 500 polls of 20 ms, about ten seconds.
constexpr int kWait = 10000;

TEST(TrapDefaultPort, NonZeroPortSettingElse162)
{
    // The rows cover a valid port, text without a number, values on both sides of the range, and
    // digits followed by other text, where the leading number counts.
    const struct {
        const char* text;
        int port;
    } cases[] = {{"1620", 1620}, {"", 162}, {"0", 162}, {"abc", 162}, {"70000", 162}, {"-5", 162}, {"2000x", 2000}};
    for (const auto& c : cases) EXPECT_EQ(trap_default_port(c.text), c.port) << c.text;
}

// Runs a real snmptrapd whose log the tests read. GoogleTest builds a new fixture for each test,
// so the daemon is started and the base settings are written again every time; a test then sets
// the manager address and port itself.
class TrapManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/sbin/snmptrapd", X_OK) != 0) GTEST_SKIP() << "snmptrapd (Debian package snmptrapd) missing";
        port = rtest::free_udp_port();
        // Without this line snmptrapd would drop notifications, since no community is authorised
        // in its configuration.
        root.write_file("/tmp/trapd.conf", "disableAuthorization yes\n");
        trapd.env("SNMP_PERSISTENT_DIR", root.path("/tmp")).env("MIBS", "");
        // -C with -c limits the daemon to this configuration file, -Lf sends its output to the
        // polled log, and -On prints OIDs as numbers, which the expected strings rely on.
        trapd.args({"-f", "-C", "-c", root.path("/tmp/trapd.conf"), "-Lf", root.path("/tmp/trapd.log"), "-n", "-On",
                    "udp:127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(trapd.start());
        // A trap is neither acknowledged nor repeated, so one sent before the daemon is up would
        // be lost.
        ASSERT_TRUE(wait_trapd_log("NET-SNMP version"));
        root.nvram_set("snmp_trap_enable", "1");
        // The long interval leaves time for only the first notification of a run, unless a test
        // shortens it.
        root.nvram_set("snmp_trap_interval", "3600");
        root.nvram_set("snmpd_rocommunity", "public");
        root.nvram_set("router_name", "R1");
        root.nvram_set("wan_hwaddr", "00:11:22:33:44:55");
        root.nvtmp_set("wan_ipaddr", "10.1.2.3");
    }

    // Searches the whole log from its start on each poll, so the needle has to be text that
    // earlier entries don't contain.
    bool wait_trapd_log(const std::string& needle)
    {
        for (int waited = 0; waited < kWait; waited += 20) {
            if (root.read_file("/tmp/trapd.log").find(needle) != std::string::npos) return true;
            ::usleep(20000);
        }
        return false;
    }

    rtest::PrivateRoot root;
    // Has to stay declared after root, which its initialiser uses; members are built in
    // declaration order and destroyed in reverse.
    rtest::Program trapd{root, "/usr/sbin/snmptrapd"};
    int port = 0;
};

// A manager address without a port goes to the port setting; a port in the
// address takes precedence over it.  Every variable arrives in table order.
TEST_F(TrapManager, LogsTheNotificationWithItsVariables)
{
    const std::string p = std::to_string(port);
    const struct {
        // In the second row the setting says 9 while the address carries the daemon's port, so the
        // notification arrives only if the address wins.
        std::string manager, port_setting;
    } cases[] = {{"127.0.0.1", p}, {"127.0.0.1:" + p, "9"}};
    for (const auto& c : cases) {
        root.nvram_set("snmp_trap_manager_ip", c.manager);
        root.nvram_set("snmp_trap_port", c.port_setting);
        // Both rows share one log, so the port setting in the name tells their entries apart;
        // otherwise the first entry would satisfy the second wait.
        root.nvram_set("router_name", "R-" + c.port_setting);
        rtest::Program ts(root, rtest::binary_path("trapsender"));
        ASSERT_TRUE(ts.start());
        // Starts after the name of snmpTrapOID.0 because the uptime before it varies. As one
        // unbroken string it also checks the order of the variables.
        const std::string vars =
            " = OID: .1.3.6.1.4.1.32473.1.14.2.1.0\t"
            ".1.3.6.1.4.1.32473.1.14.9.4.1.0 = STRING: \"00:11:22:33:44:55\"\t"
            ".1.3.6.1.2.1.1.5.0 = STRING: \"R-" + c.port_setting + "\"\t"
            ".1.3.6.1.4.1.32473.1.14.7.7.2.0 = STRING: \"10.1.2.3\"";
        EXPECT_TRUE(wait_trapd_log(vars)) << c.manager << "\n" << root.read_file("/tmp/trapd.log");
        EXPECT_TRUE(ts.running());  // sleeps until the next interval
        ts.stop();
    }
    const std::string log = root.read_file("/tmp/trapd.log");
    EXPECT_NE(log.find(".1.3.6.1.2.1.1.3.0 = Timeticks: ("), std::string::npos);
    EXPECT_NE(log.find("\t.1.3.6.1.6.3.1.1.4.1.0 = OID:"), std::string::npos);
}

// Each pass reads the settings anew: a new WAN address shows in the next
// notification; a 200-character router name is sent cut to 127.
TEST_F(TrapManager, EveryPassReadsTheSettingsAgain)
{
    root.nvram_set("snmp_trap_manager_ip", "127.0.0.1");
    root.nvram_set("snmp_trap_port", std::to_string(port));
    root.nvram_set("snmp_trap_interval", "1");
    root.nvram_set("router_name", std::string(200, 'n'));
    rtest::Program ts(root, rtest::binary_path("trapsender"));
    ts.env("ROUTER_TIME_SCALE", "0.05");
    ASSERT_TRUE(ts.start());
    // The address may change only after the first notification is logged, or the first pass could
    // already read the new one.
    ASSERT_TRUE(wait_trapd_log("STRING: \"10.1.2.3\""));
    root.nvtmp_set("wan_ipaddr", "10.9.9.9");
    EXPECT_TRUE(wait_trapd_log("STRING: \"10.9.9.9\""));
    ts.stop();
    const std::string log = root.read_file("/tmp/trapd.log");
    // The quotes on both sides make this match a name of exactly 127 characters.
    EXPECT_NE(log.find("STRING: \"" + std::string(127, 'n') + "\""), std::string::npos);
    EXPECT_EQ(log.find(std::string(128, 'n')), std::string::npos);
}

TEST_F(TrapManager, EndsAtOnceWhenOffAndFailsOnABadManager)
{
    // In the first three rows main returns 0 before building anything. In the last, port 99999 is
    // out of range, so the session can't be opened and sendsnmptrap exits with status 1 after
    // printing the reason.
    const struct {
        const char* enable;
        const char* interval;
        const char* manager;
        int status;
        const char* err;
    } cases[] = {
        {"1", "0", "127.0.0.1", 0, ""},
        {"1", "", "127.0.0.1", 0, ""},
        {"0", "60", "127.0.0.1", 0, ""},
        {"1", "60", "127.0.0.1:99999", 1, "snmptrap: Unknown host (127.0.0.1:99999)\n"},
    };
    root.nvram_set("snmp_trap_port", std::to_string(port));
    for (const auto& c : cases) {
        root.nvram_set("snmp_trap_enable", c.enable);
        root.nvram_set("snmp_trap_interval", c.interval);
        root.nvram_set("snmp_trap_manager_ip", c.manager);
        rtest::Program ts(root, rtest::binary_path("trapsender"));
        ASSERT_TRUE(ts.start());
        int status = -1;
        ASSERT_TRUE(ts.wait_exit(kWait, &status)) << c.manager;
        EXPECT_EQ(status, c.status) << c.enable << c.interval << c.manager;
        EXPECT_EQ(ts.err(), c.err);
    }
    // Every notification carries text variables, which the daemon logs as "STRING:", so the word's
    // absence shows that none arrived.
    EXPECT_EQ(root.read_file("/tmp/trapd.log").find("STRING:"), std::string::npos);  // nothing sent
}

}  // namespace
