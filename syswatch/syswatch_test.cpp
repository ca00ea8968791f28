// syswatch runs under a private root: daemons are long sleepers started under
// a chosen name, rc commands, signals, flash writes and reboots are recorded.
#include "monitor.h"

#include "tests/support/harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
constexpr int kWait = 20000;

// The first NUL-ended string of a cmdline file is argv[0]. Between fork and exec the child still
// shows the command line of the test itself, so the comparison tells when the new name is in
// place. An unreadable file gives an empty string, which matches no daemon name.
bool exec_done(const std::string& cmdline_path, const std::string& argv0)
{
    std::ifstream f(cmdline_path);
    std::string first;
    std::getline(f, first, '\0');
    return first == argv0;
}

// Each test sets the stage with settings, files and daemon(), calls run(), then compares the
// recorded commands, the log and the captured output. Members are destroyed in reverse order, so
// the daemons go before the root they were started in.
class Syswatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.write_file("/proc/meminfo", "MemTotal: 60000 kB\nMemFree: 9000 kB\n");
        // An uptime of 10000 s is the base for all ages in these tests: a stamp or rc action noted
        // at 9880 is 120 s old.
        root.write_file("/proc/uptime", "10000.00 1.00\n");
        // The rows that always apply are healthy unless a test says otherwise.
        for (const char* name : {"redial", "procguard", "lampd", "syslogd"}) daemon(name);
    }

    // Starts a sleeper whose argv[0] is the given name, which is what the command line search
    // finds. It waits up to 500 times 10 ms for the exec, because a run begun earlier could miss
    // the daemon and restart it.
    void daemon(const std::string& name)
    {
        auto p = std::make_unique<rtest::Program>(root, "/bin/sleep");
        p->argv0(name).args({"300"});
        ASSERT_TRUE(p->start());
        // Seen in /proc once exec is done.
        const std::string cmdline = "/proc/" + std::to_string(p->pid()) + "/cmdline";
        for (int i = 0; i < 500 && !exec_done(cmdline, name); ++i) ::usleep(10000);
        daemons.push_back(std::move(p));
    }

    // Runs syswatch once and returns its exit status, leaving its output in out and err. The
    // command record is removed first, so it holds this run only; the message log is kept, so
    // logged() can also find lines of earlier runs in the same test.
    int run()
    {
        ::unlink(root.path("/var/log/commands").c_str());
        rtest::Program p(root, rtest::binary_path("syswatch"));
        p.env("ROUTER_TIME_SCALE", "0.001");
        EXPECT_TRUE(p.start());
        int status = -1;
        EXPECT_TRUE(p.wait_exit(kWait, &status));
        out = p.out();
        err = p.err();
        return status;
    }

    // Matches from the end of the log tag to the line end, so a message that only contains the
    // text does not count.
    bool logged(const std::string& text) const { return root.messages().find("]: " + text + "\n") != std::string::npos; }

    rtest::PrivateRoot root;
    std::vector<std::unique_ptr<rtest::Program>> daemons;
    std::string out, err;
};

TEST_F(Syswatch, HealthySystemOnlyKicksTheWatchdog)
{
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), Lines{"usr_wdg"});
    EXPECT_NE(out.find("Find redial which count is 1\n"), std::string::npos);
    EXPECT_NE(out.find("Find syslogd which count is 1\n"), std::string::npos);
}

// dtu_mode "1" differs from "0", which makes the portbridge row apply. The dnsmasq commands come
// first because check_mons runs before check_mon_oths.
TEST_F(Syswatch, RestartsAMissingDaemonAfterItsTries)
{
    root.nvram_set("dtu_mode", "1");
    root.nvram_set("dnsmasq_enable", "1");
    daemon("portbridge");  // the row needs two
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(logged("Maybe [dnsmasq] re-exec it"));
    EXPECT_TRUE(logged("Maybe [portbridge] re-exec oths"));
    EXPECT_EQ(root.commands(),
              (Lines{"stopservice dnsmasq", "killall -KILL dnsmasq", "startservice_f dnsmasq", "stopservice portbridge",
                     "stop_process_string portbridge portbridge", "startservice_f portbridge", "usr_wdg"}));
    // Two tries of the portbridge row, each finding one process.
    size_t first = out.find("Find portbridge which count is 1\n");
    ASSERT_NE(first, std::string::npos);
    // Searching on from first + 1 succeeds only if the second try printed its own line.
    EXPECT_NE(out.find("Find portbridge which count is 1\n", first + 1), std::string::npos);
}

TEST_F(Syswatch, RowsFollowTheirSettingsAndTheWan)
{
    // The cases cover both kinds of condition. flow needs exactly "1", so "2" switches it off;
    // gnssd needs anything but "0", so "2" switches it on; enc_mode "2" fails the test for "1".
    const struct {
        const char* key;
        const char* value;
        bool wan_up;
        Lines commands;
        const char* log;
    } cases[] = {
        {"flow_enable", "1", false, {"usr_wdg"}, "process is wan, but wan is not up"},
        {"flow_enable", "1", true,
         {"stopservice flow", "stop_process_string flow /usr/sbin/flow", "startservice_f flow", "usr_wdg"},
         "Maybe [flow] re-exec oths"},
        {"flow_enable", "2", true, {"usr_wdg"}, nullptr},
        {"gps_en", "0", true, {"usr_wdg"}, nullptr},
        {"gps_en", "2", true, {"stopservice gnssd", "stop_process_string gnssd gnssd", "startservice_f gnssd", "usr_wdg"},
         "Maybe [gnssd] re-exec oths"},
        {"enc_mode", "2", true, {"usr_wdg"}, nullptr},
    };
    for (const auto& c : cases) {
        // All three keys go back to "0" before each case, or a service enabled by an earlier case
        // would add its restart commands to this one.
        root.nvram_set("flow_enable", "0");
        root.nvram_set("gps_en", "0");
        root.nvram_set("enc_mode", "0");
        root.nvram_set(c.key, c.value);
        root.set_wan_up(c.wan_up);
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(root.commands(), c.commands) << c.key << "=" << c.value;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
    EXPECT_NE(root.messages().find("7 SYSCHK["), std::string::npos);  // the WAN line is at debug priority
}

TEST_F(Syswatch, WebServerFoundInEitherPlace)
{
    root.nvram_set("http_enable", "1");
    // The path and option form one argv[0], so daemon() can compare it whole. The row's own text
    // is "httpd -p"; the package path is the second place searched.
    daemon("/tmp/pc/install/httpd/usr/sbin/httpd -p");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), Lines{"usr_wdg"});
}

TEST_F(Syswatch, CustomProgramsAreRestartedByPath)
{
    // Only abc123 and def pass the name filter. The literal is split after \x01 because a hex
    // escape takes every hex digit that follows, and the c would become part of it.
    for (const char* name : {"abc123", "my_tool", "ab\x01" "c", "def", ".hidden"})
        root.write_file(std::string("/etc/bin/") + name, "#!/bin/sh\n", 0755);
    daemon("/etc/bin/def");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(logged("Maybe [abc123] re-exec cus"));
    // No command names def, which is running, nor the three names that were filtered out.
    EXPECT_EQ(root.commands(), (Lines{"killall -KILL abc123", root.path("/etc/bin/abc123"), "usr_wdg"}));
    // Tested twice, 5 s apart, before the restart.
    size_t first = out.find("Can't find /etc/bin/abc123\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find("Can't find /etc/bin/abc123\n", first + 1), std::string::npos);
}

TEST(CustomProgramName, Base36NamesOnly)
{
    const struct {
        const char* name;
        bool ok;
    } cases[] = {{"abc123", true}, {"ABC", true}, {" 12", true}, {"-zz", true}, {"my_tool", false}, {".", false},
                 {"..", false},    {"", false},    {"-", false},  {"a.b", false}, {"\tabc", false}, {"ab\nc", false},
                 {"a b", false}};
    for (const auto& c : cases) EXPECT_EQ(custom_program_name(c.name), c.ok) << c.name;
}

// Three runs: without an image, with a successful write, and with a failing one. The image file is
// not removed by a flash, so the third run finds it again.
TEST_F(Syswatch, FlashesOnlyAPresentImageAndRebootsOnlyWhenWritten)
{
    root.write_file("/tmp/cron.d/syswatch", "*/2 * * * * root syswatch\n");
    EXPECT_EQ(run(), 0);  // no image
    EXPECT_TRUE(root.exists("/tmp/cron.d/syswatch"));
    EXPECT_EQ(root.commands(), Lines{"usr_wdg"});

    root.write_file("/tmp/firmware.bin", "IMAGE");
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(root.exists("/tmp/cron.d/syswatch"));
    // The kick still follows the signal to init, since do_mon goes on with its other checks after
    // checkupgrade.
    EXPECT_EQ(root.commands(), (Lines{"write " + root.path("/tmp/firmware.bin") + " linux", "killall -3 init", "usr_wdg"}));
    EXPECT_EQ(err,
              "found firmware upgrade, flashing now, but we will wait for another 30 seconds\n"
              "done. rebooting now\n");

    root.add_standin("write", "exit 3\n");  // the flash writer fails
    // Mode 0600 differs from the 0644 default of a cron entry, so the check below shows that the
    // old mode was put back too.
    root.write_file("/tmp/cron.d/syswatch", "*/2 * * * * root syswatch\n", 0600);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), (Lines{"write " + root.path("/tmp/firmware.bin") + " linux", "usr_wdg"}));
    EXPECT_EQ(err,
              "found firmware upgrade, flashing now, but we will wait for another 30 seconds\n"
              "flashing failed (3), not rebooting\n");
    // The entry is back, so later runs still kick the watchdog.
    EXPECT_EQ(root.read_file("/tmp/cron.d/syswatch"), "*/2 * * * * root syswatch\n");
    struct stat st {};
    ASSERT_EQ(::stat(root.path("/tmp/cron.d/syswatch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A FIFO where a stamp or the image is expected would block a plain open for
// ever, before the watchdog kick; the run passes over it and finishes.
TEST_F(Syswatch, FifosInPlaceOfStampOrImageAreSkipped)
{
    root.nvram_set("run_timeout", "10");
    root.write_file("/tmp/runtm/redial", "9999\n");  // fresh: every stamp is read
    ASSERT_EQ(::mkfifo(root.path("/tmp/runtm/gnssd").c_str(), 0644), 0);
    // A FIFO under the image name must not count as an upgrade: no write is recorded and the cron
    // entry stays in place.
    ASSERT_EQ(::mkfifo(root.path("/tmp/firmware.bin").c_str(), 0644), 0);
    root.write_file("/tmp/cron.d/syswatch", "*/2 * * * * root syswatch\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), Lines{"usr_wdg"});
    EXPECT_TRUE(root.exists("/tmp/cron.d/syswatch"));
    // A stale stamp beside the FIFO is still found.
    root.write_file("/tmp/runtm/redial", "9400\n");
    EXPECT_EQ(run(), 0);
    // The limit is 10 minutes, 600 s, and 10000 - 9400 is exactly 600, which is already stale.
    EXPECT_EQ(root.commands(), (Lines{"sh -c startservice run_rc_shutdown", "sync", "event 1 1 15", "usr_wdg"}));
}

TEST_F(Syswatch, RebootsOnAStaleLivenessStamp)
{
    const Lines reboot = {"sh -c startservice run_rc_shutdown", "sync", "event 1 1 15"};
    // With a timeout of 10 the limit is 600 s: stamp 9400 is 600 s old and reboots, 9401 is 599 s
    // old and does not. "0", an empty text and "-5" switch the check off, so even stamp 1 is
    // ignored. "none" is no number and is passed over.
    const struct {
        const char* timeout;
        const char* stamp;
        bool reboots;
    } cases[] = {{"10", "9400\n", true}, {"10", "9401\n", false}, {"0", "1\n", false}, {"", "1\n", false},
                 {"-5", "9999\n", false}, {"10", "none\n", false}};
    for (const auto& c : cases) {
        root.nvram_set("run_timeout", c.timeout);
        root.write_file("/tmp/runtm/redial", c.stamp);
        EXPECT_EQ(run(), 0);
        Lines want = c.reboots ? reboot : Lines{};
        // main does not look at the result of check_run_stamps, so the monitor pass and its kick
        // follow a reboot request as well.
        want.push_back("usr_wdg");
        EXPECT_EQ(root.commands(), want) << c.timeout << " " << c.stamp;
    }
    EXPECT_TRUE(logged("Reboot: redial process run timeout"));
    // Stamps are checked before the fork, while the log tag is still "sysck"; the monitor pass
    // logs as "SYSCHK".
    EXPECT_NE(root.messages().find("4 sysck["), std::string::npos);

    // Several stale stamps: one reboot request, for the first one found.
    root.nvram_set("run_timeout", "10");
    // Directory order is not fixed, so any of the three may be found first; the commands are the
    // same for each.
    for (const char* name : {"redial", "gnssd", "flow"}) root.write_file(std::string("/tmp/runtm/") + name, "1\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), (Lines{"sh -c startservice run_rc_shutdown", "sync", "event 1 1 15", "usr_wdg"}));
}

TEST_F(Syswatch, MemoryFullAndIpsec)
{
    const Lines reboot = {"sh -c startservice run_rc_shutdown", "sync", "event 1 1 15", "usr_wdg"};
    root.write_file("/proc/meminfo", "MemTotal: 60000 kB\nMemFree:     499 kB\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), reboot);
    EXPECT_TRUE(logged("Reboot: Memory Full 499 KB"));
    // The limit itself is enough: 499 KB reboots, 500 KB does not.
    root.write_file("/proc/meminfo", "MemFree: 500 kB\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), Lines{"usr_wdg"});
    root.write_file("/proc/meminfo", "MemTotal: 60000 kB\n");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(logged("Not deal \"Memory Full\""));

    root.write_file("/proc/meminfo", "MemFree: 9000 kB\n");
    root.write_file("/tmp/ipsec.conf", "conn x\n");
    root.write_file("/var/run/pluto/pluto.pid", "1\n");
    root.write_file("/var/run/pluto/pluto.ctl", "");
    // Two of the three pluto files exist, and the missing ipsec_setup.pid alone brings the full
    // stop, module load and start.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), (Lines{"ipsec setup stop", "insmod ipsec.ko", "ipsec setup start", "usr_wdg"}));
    root.write_file("/var/run/pluto/ipsec_setup.pid", "2\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(root.commands(), Lines{"usr_wdg"});
}

TEST_F(Syswatch, RcActionAndStopSwitch)
{
    root.nvram_set("dnsmasq_enable", "1");  // would be restarted by a full check
    // An action noted at 9880 is 120 s old, below 300, so the run only kicks the watchdog and
    // returns 1. At 9700 it is exactly 300 s old and the full check runs. In the last case no
    // action is under way and chk_stop ends the run with 0.
    const struct {
        const char* action;
        const char* chk_stop;
        int status;
        bool full;
        const char* log;
    } cases[] = {
        {"1 9880\n", "0", 1, false, "(120)action time..."},
        {"1 9700\n", "0", 0, true, "(300)action time..."},
        {"0\n", "1", 0, false, nullptr},
    };
    for (const auto& c : cases) {
        root.write_file("/tmp/.rc_action", c.action);
        root.nvtmp_set("chk_stop", c.chk_stop);
        EXPECT_EQ(run(), c.status) << c.action;
        // The missing dnsmasq tells the two paths apart: its restart shows up only when the
        // monitor pass has run.
        const Lines want = c.full ? Lines{"stopservice dnsmasq", "killall -KILL dnsmasq", "startservice_f dnsmasq",
                                          "usr_wdg"}
                                  : Lines{"usr_wdg"};
        EXPECT_EQ(root.commands(), want) << c.action;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
}

}  // namespace
