#include "common/platform/rc.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/rc_testkit.h"
#include "tests/support/harness.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

using RebootRequest = PrivateRootTest;

TEST_F(RebootRequest, RunsShutdownSyncAndEventInOrder)
{
    reboot_request("Reboot: DTU Max try");
    // The first step goes through sysprintf and is recorded with "sh -c "; the other two go
    // through _eval and show only their arguments.
    EXPECT_EQ(root.commands(), (Lines{"sh -c startservice run_rc_shutdown", "sync", "event 1 1 15"}));
    EXPECT_NE(root.messages().find("4 QTXS1[" + std::to_string(::getpid()) + "]: Reboot: DTU Max try\n"), std::string::npos);
}

// Some callers name the reason with its prefix, others without it: the line
// carries "Reboot: " exactly once.
TEST_F(RebootRequest, ReasonLineCarriesThePrefixOnce)
{
    const struct {
        const char* reason;
        const char* line;
    } cases[] = {
        {"Reboot: DTU Connect timeout", "]: Reboot: DTU Connect timeout\n"},
        {"Serial Pro boot", "]: Reboot: Serial Pro boot\n"},
        {"Uart101 reboot", "]: Reboot: Uart101 reboot\n"},
    };
    for (const auto& c : cases) {
        reboot_request(c.reason);
        EXPECT_NE(root.messages().find(c.line), std::string::npos) << c.reason;
    }
    EXPECT_EQ(root.messages().find("Reboot: Reboot:"), std::string::npos);
    // Three requests with three commands each, none held back by an rc action.
    EXPECT_EQ(root.commands().size(), 9u);
}

TEST_F(RebootRequest, SkippedWhileAnRcActionIsInProgress)
{
    root.set_rc_action(3);
    EXPECT_EQ(check_action(), 3);
    reboot_request("Reboot: Serial Pro boot");
    // The reason is logged before the action check, so a skipped request leaves its lines in the
    // log but no commands.
    EXPECT_TRUE(root.commands().empty());
    const std::string msgs = root.messages();
    EXPECT_NE(msgs.find("]: Reboot: Serial Pro boot\n"), std::string::npos);
    EXPECT_NE(msgs.find("4 QTXS1[" + std::to_string(::getpid()) + "]: Action nothing to do...\n"), std::string::npos);

    root.set_rc_action(0);
    EXPECT_EQ(check_action(), 0);
    reboot_request("Reboot: Serial Pro boot");
    // Only the second request got through; the record was empty before it.
    EXPECT_EQ(root.commands().size(), 3u);
}

// The reboot lines pass whatever the gate is set to, while an ordinary
// warning at the same priority is held back below 4.
TEST_F(RebootRequest, LinesWrittenWhateverTheGateSays)
{
    const struct {
        const char* level;  // nullptr: the key is missing
        bool warning_passes;
    } cases[] = {{"0", false}, {"3", false}, {nullptr, false}, {"4", true}, {"7", true}};
    const std::string head = "4 QTXS1[" + std::to_string(::getpid()) + "]: ";
    for (const auto& c : cases) {
        const std::string what = c.level ? c.level : "missing";
        if (c.level)
            nvram_set("syslog_pri_ur", c.level);
        else
            nvram_unset("syslog_pri_ur");
        // Clears the action that the previous round left at 1, so that the first request below
        // goes all the way through.
        root.set_rc_action(0);
        // Empties the log so that each round is compared on its own.
        root.write_file("/var/log/messages", "");
        logmsg(4, "plain warning");
        reboot_request("Reboot: WAN1 is offline[601]");
        root.set_rc_action(1);
        reboot_request("DTU Max try");
        // Four lines are expected when the gate lets the plain warning pass and three when it does
        // not. The first request adds one line; the second meets the action in progress and adds
        // two.
        EXPECT_EQ(root.messages(), (c.warning_passes ? head + "plain warning\n" : std::string()) + head +
                                       "Reboot: WAN1 is offline[601]\n" + head + "Reboot: DTU Max try\n" + head +
                                       "Action nothing to do...\n")
            << what;
    }
}

using PrivateRootCommands = PrivateRootTest;

TEST_F(PrivateRootCommands, RecordedAndNeverRunOnTheHost)
{
    const char* const argv[] = {"iptables", "-I", "INPUT", "-p", "tcp", "--dport", "5001", "-j", "ACCEPT", nullptr};
    EXPECT_EQ(_eval(argv), 0);
    EXPECT_EQ(sysprintf("iptables -D INPUT -p udp --dport %d -j ACCEPT", 6001), 0);
    // A line break in an argument cannot forge a second record.
    const char* const odd[] = {"event", "a\nsync", nullptr};
    // The newline is recorded as a backslash and an n, so the record stays on one line.
    EXPECT_EQ(_eval(odd), 0);
    EXPECT_EQ(root.commands(), (Lines{"iptables -I INPUT -p tcp --dport 5001 -j ACCEPT",
                                      "sh -c iptables -D INPUT -p udp --dport 6001 -j ACCEPT", "event a\\nsync"}));
}

TEST_F(PrivateRootCommands, StandInRunsInstead)
{
    // Printing a bar after each argument shows where one ends: "1|1|15|" proves that three
    // separate arguments arrived. The exit status 3 must come back from _eval unchanged.
    root.add_standin("event", "printf '%s|' \"$@\" > \"$ROUTER_ROOT/tmp/event.args\"\nexit 3\n");
    root.add_standin("iptables", "echo \"$@\" >> \"$ROUTER_ROOT/tmp/ipt\"\n");
    const char* const argv[] = {"event", "1", "1", "15", nullptr};
    EXPECT_EQ(_eval(argv), 3);
    EXPECT_EQ(root.read_file("/tmp/event.args"), "1|1|15|");
    EXPECT_EQ(sysprintf("iptables -I INPUT -p tcp --dport %d -j ACCEPT", 5001), 0);
    EXPECT_EQ(root.read_file("/tmp/ipt"), "-I INPUT -p tcp --dport 5001 -j ACCEPT\n");
    EXPECT_EQ(root.commands(), (Lines{"event 1 1 15", "sh -c iptables -I INPUT -p tcp --dport 5001 -j ACCEPT"}));
}

TEST_F(PrivateRootCommands, OutputOfAStandInIsReadAndCapped)
{
    const char* const ps[] = {"ps", nullptr};
    // The old content must be gone even when no command runs.
    std::string out = "stale";
    EXPECT_EQ(eval_output(ps, &out, 100), 0);  // no stand-in: recorded, no output
    EXPECT_EQ(out, "");
    // More output than is kept: the rest is drained, the status still comes back.
    root.add_standin("ps", "echo '  PID USER COMMAND'\nhead -c 200000 /dev/zero | tr '\\0' x\nexit 2\n");
    EXPECT_EQ(eval_output(ps, &out, 20), 2);
    EXPECT_EQ(out, "  PID USER COMMAND\nx");
    EXPECT_EQ(root.commands(), (Lines{"ps", "ps"}));
}

TEST_F(PrivateRootCommands, EveryCommandOfAShellLineNeedsAStandIn)
{
    // Only the first of the two lines holds :1389, so grep drops the other. In "0: 0100007F:1389
    // 0A" columns 4 to 11 are the address 0100007F.
    root.add_standin("cat", "printf '0: 0100007F:1389 0A\\n1: 0100007F:0050 0A\\n'\n");
    root.allow_host_tool("grep");
    const char* line = "cat /proc/net/tcp | grep :1389 | cut -c4-11 > \"$ROUTER_ROOT/tmp/out\"";
    // The status is not checked here. The shell opens the output file before it looks for cut, so
    // the file exists but stays empty.
    sysprintf("%s", line);
    EXPECT_EQ(root.read_file("/tmp/out"), "");  // no stand-in for cut: the host's is not used
    root.allow_host_tool("cut");
    // The shell returns the status of the last command in the pipeline, here cut.
    EXPECT_EQ(sysprintf("%s", line), 0);
    EXPECT_EQ(root.read_file("/tmp/out"), "0100007F\n");
    EXPECT_EQ(root.commands(), (Lines{std::string("sh -c ") + line, std::string("sh -c ") + line}));
}

TEST_F(PrivateRootCommands, OverlongCommandLineIsRefused)
{
    const std::string arg(2000, 'a');
    // The line would need 2005 characters and the buffer holds 1023 and a NUL. It is refused
    // before it reaches the recorder, which is why the command record stays empty.
    EXPECT_EQ(sysprintf("echo %s", arg.c_str()), -1);
    EXPECT_TRUE(root.commands().empty());
    EXPECT_NE(root.messages().find("sysprintf: command too long"), std::string::npos);
    const char* const empty[] = {nullptr};
    EXPECT_EQ(_eval(empty), -1);
}

TEST_F(PrivateRootCommands, SignalsReachOnlyProcessesOfTheSameRoot)
{
    // Process 1 does not belong to this root, so the signal is recorded and 0 returned without
    // sending anything.
    EXPECT_EQ(router_kill(1, SIGUSR1), 0);
    EXPECT_EQ(router_kill(1, SIGUSR2), 0);

    // A host process (no ROUTER_ROOT in its environment) is not signalled.
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        // An empty environment leaves out ROUTER_ROOT, which makes this a process of the host.
        char* const envp[] = {nullptr};
        ::execve("/bin/sleep", argv, envp);
        _exit(127);
    }
    rtest::Program own(root, "/bin/sleep");
    own.args({"30"});
    ASSERT_TRUE(own.start());
    // Until it has exec'd, the program still shows this process's environment.
    bool own_started = false;
    for (int i = 0; i < 500 && !own_started; ++i) {
        for (int p : root.processes()) own_started |= p == own.pid();
        if (!own_started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(own_started);

    // Returns 0 as for a sent signal; only the record and the process's survival tell the two
    // cases apart.
    EXPECT_EQ(router_kill(host, SIGTERM), 0);
    EXPECT_EQ(router_kill(own.pid(), SIGTERM), 0);
    int status = 0;
    EXPECT_TRUE(own.wait_exit(5000, &status));
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 143
    // for SIGTERM.
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(::waitpid(host, nullptr, WNOHANG), 0) << "host process was signalled";
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);

    // All four calls are recorded, though only the last one was delivered.
    EXPECT_EQ(root.commands(), (Lines{"kill -USR1 1", "kill -USR2 1", "kill -TERM " + std::to_string(host),
                                      "kill -TERM " + std::to_string(own.pid())}));
}

TEST_F(PrivateRootCommands, PidofSeesOnlyProcessesOfTheRoot)
{
    // A login running on the host would not count, so this holds on any machine.
    EXPECT_LT(pidof("login"), 0);
    rtest::Program login(root, "/bin/sleep");
    login.argv0("login").args({"30"});
    ASSERT_TRUE(login.start());
    int found = -1;
    // Until exec is done the child still shows the test program's argv[0], so the lookup is
    // repeated for up to about 5 seconds.
    for (int i = 0; i < 500 && found < 0; ++i) {
        found = pidof("login");
        if (found < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(found, login.pid());
    EXPECT_LT(pidof("init"), 0);  // the host's init is not ours
    // An empty name is turned away before /proc is scanned.
    EXPECT_LT(pidof(""), 0);
}

}  // namespace
