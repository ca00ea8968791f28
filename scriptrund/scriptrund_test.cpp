// scriptrund under a private root with a stand-in interpreter that notes
// each start and then runs until killed.
#include "launcher.h"
#include "tests/support/harness.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Limit in milliseconds: the loops here sleep 20 ms and add 20 each time, so 10000 allows 500
// looks before a test gives up.
constexpr int kWait = 10000;

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        // The pid file is written before the start is noted, so a test that
        // saw the start always finds the pid to kill.
        root.add_standin("micropython",
                         "echo $$ > \"$ROUTER_ROOT/tmp/pid.${1##*/}\"\n"
                         "echo \"$1 $MICROPYPATH\" >> \"$ROUTER_ROOT/tmp/runs\"\n"
                         "sleep 300\n");
    }

    // Counts whole lines of /tmp/runs, the script path followed by the module search path. A start
    // with another MICROPYPATH does not match, so each count also checks the interpreter's
    // environment.
    int runs_of(const std::string& script) const
    {
        const std::string runs = root.read_file("/tmp/runs");
        const std::string line = root.path(script) + " /etc/exdisk/python/:/etc/exdisk/python/module/:"
                                                     "/etc/exdisk/python/lib/:/etc/exdisk/python/daemon/\n";
        int n = 0;
        for (size_t pos = runs.find(line); pos != std::string::npos; pos = runs.find(line, pos + 1)) ++n;
        return n;
    }

    // Succeeds with n starts or more, so it cannot show that a script was started too often; the
    // tests compare runs_of for that.
    bool wait_runs(const std::string& script, int n) const
    {
        for (int waited = 0; waited < kWait; waited += 20) {
            if (runs_of(script) >= n) return true;
            ::usleep(20000);
        }
        return false;
    }

    void kill_script(const std::string& name)
    {
        int pid = std::atoi(root.read_file("/tmp/pid." + name).c_str());
        // atoi gives 0 for an empty text, and kill with pid 0 would signal the test's own process
        // group. A failure here leaves only this helper; the calling test goes on.
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
    }

    rtest::PrivateRoot root;
};

TEST_F(Launcher, DaemonScriptsComeBackModuleScriptsRunOnce)
{
    root.nvram_set("python_enable", "1");
    root.write_file("/etc/exdisk/python/module/m.py", "print('m')\n");
    root.write_file("/etc/exdisk/python/daemon/d.py", "print('d')\n");
    root.write_file("/etc/exdisk/python/daemon/sub/inner.py", "print('no')\n");
    rtest::Program p(root, rtest::binary_path("scriptrund"));
    p.env("ROUTER_TIME_SCALE", "0.01");
    ASSERT_TRUE(p.start());
    int status = -1;
    ASSERT_TRUE(p.wait_exit(kWait, &status));  // the parent leaves at once
    EXPECT_EQ(status, 0);

    ASSERT_TRUE(wait_runs("/etc/exdisk/python/module/m.py", 1));
    ASSERT_TRUE(wait_runs("/etc/exdisk/python/daemon/d.py", 1));
    EXPECT_TRUE(root.wait_log("]: m.py re-exec", kWait));
    EXPECT_TRUE(root.wait_log("]: d.py re-exec", kWait));

    kill_script("m.py");
    kill_script("d.py");
    // The second start of d.py proves that passes went on after the kills. Only then does a single
    // start of m.py mean that it was not restarted.
    EXPECT_TRUE(wait_runs("/etc/exdisk/python/daemon/d.py", 2));
    EXPECT_EQ(runs_of("/etc/exdisk/python/module/m.py"), 1);
    EXPECT_EQ(root.read_file("/tmp/runs").find("inner.py"), std::string::npos);
    EXPECT_EQ(root.read_file("/tmp/runs").find("/sub"), std::string::npos);
    // A running interpreter is left alone: still two starts of d.py.
    EXPECT_EQ(runs_of("/etc/exdisk/python/daemon/d.py"), 2);
}

// Pass by pass in this process: a script whose interpreter runs is left
// alone however many passes come, and started again once it has ended.
TEST_F(Launcher, ARunningScriptIsNotStartedAgain)
{
    root.enter();
    ::setenv("MICROPYPATH", MICROPYPATH_VALUE, 1);  // as the daemon sets it
    root.write_file("/etc/exdisk/python/daemon/d.py", "print('d')\n");
    scriptrund sr;
    sr.first_pass = false;
    EXPECT_EQ(launcher_pass(&sr), 1);
    ASSERT_TRUE(wait_runs("/etc/exdisk/python/daemon/d.py", 1));  // its interpreter runs
    for (int i = 0; i < 3; ++i) EXPECT_EQ(launcher_pass(&sr), 0);
    kill_script("d.py");
    int started = 0;
    // The killed interpreter may still be seen for a moment, so passes are repeated every 20 ms.
    // The loop ends at the first pass that reports a start, which keeps the expected total at two.
    for (int waited = 0; waited < kWait && started == 0; waited += 20) {
        started = launcher_pass(&sr);
        if (started == 0) ::usleep(20000);
    }
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(wait_runs("/etc/exdisk/python/daemon/d.py", 2));
    root.kill_all();
    ::unsetenv("MICROPYPATH");
    root.leave();
}

TEST_F(Launcher, MissingModuleDirectoryIsReportedEveryPassTillOneOpens)
{
    root.nvram_set("python_enable", "1");
    rtest::Program p(root, rtest::binary_path("scriptrund"));
    p.env("ROUTER_TIME_SCALE", "0.01");
    ASSERT_TRUE(p.start());
    const std::string line = "cannot open " + root.path("/etc/exdisk/python/module/") + "\n";
    // The module line after the daemon line can come only from a second pass, so this text shows
    // that the error is repeated.
    const std::string two_passes = line + "cannot open " + root.path("/etc/exdisk/python/daemon/") + "\n" + line;
    for (int waited = 0; waited < kWait && p.err().find(two_passes) == std::string::npos; waited += 20) ::usleep(20000);
    EXPECT_NE(p.err().find(two_passes), std::string::npos) << p.err();
    // The module folder stays missing, and d.py must start all the same.
    root.write_file("/etc/exdisk/python/daemon/d.py", "print('d')\n");
    EXPECT_TRUE(wait_runs("/etc/exdisk/python/daemon/d.py", 1));
}

TEST_F(Launcher, SwitchedOff)
{
    root.nvram_set("python_enable", "0");
    root.write_file("/etc/exdisk/python/daemon/d.py", "print('d')\n");
    rtest::Program p(root, rtest::binary_path("scriptrund"));
    ASSERT_TRUE(p.start());
    int status = -1;
    ASSERT_TRUE(p.wait_exit(kWait, &status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(root.messages().find("]: switch off python app\n"), std::string::npos);
    EXPECT_FALSE(root.exists("/tmp/runs"));
}

}  // namespace
