/*
 * Starts real processes and checks that counting, killing, background starts and the liveness
 * stamp behave as promised under a private root. The fixture enters its root before each test
 * body, and children inherit that environment, which is what marks them as belonging to the root.
 * Sleepers stand in for daemons; a sleeper stripped of ROUTER_ROOT plays a process of the host and
 * must stay unseen and unsignalled.
 */
#include "common/platform/process.h"

#include "common/platform/procfs.h"
#include "tests/support/harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A long sleeper started with a chosen argv[0]; with_root false leaves the
// private root out of its environment (a process of the host).
pid_t start_sleeper(const char* argv0, bool with_root)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!with_root) ::unsetenv("ROUTER_ROOT");
        ::execl("/bin/sleep", argv0, "300", static_cast<char*>(nullptr));
        // _exit keeps a child whose exec failed from running the test program's own exit handlers.
        _exit(127);
    }
    // /proc shows the new command line once exec is done.
    for (int i = 0; i < 500; ++i) {
        std::string cmd;
        char buf[64] = {};
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
        if (f) {
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            // The buffer is zeroed and one byte is held back, so it is a valid C string that ends
            // at the first NUL, which is argv[0] alone. The wait is at most 500 × 10 ms, about 5
            // seconds, after which the pid is returned anyway.
            if (n && std::string(buf) == argv0) break;
        }
        ::usleep(10000);
    }
    return pid;
}

// Waits as well as kills, so the process has left /proc when this returns and cannot disturb a
// later count.
void reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override { root.enter(); }
    rtest::PrivateRoot root;
};

TEST_F(Processes, CountsCommandLinesOfTheSameRootOnly)
{
    pid_t a = start_sleeper("/tmp/pptpd_client/vpn", true);
    pid_t b = start_sleeper("/tmp/pptpd_client/vpn", true);
    pid_t host = start_sleeper("/tmp/pptpd_client/vpn", false);
    // Three sleepers share this command line, but the one without ROUTER_ROOT is left out.
    EXPECT_EQ(count_processes("/tmp/pptpd_client/vpn"), 2);
    EXPECT_EQ(count_processes("pptpd_client/vpn 300"), 2);  // arguments joined by a blank
    EXPECT_EQ(count_processes("vpn 301"), 0);
    // Empty text is contained in any string, yet it must match nothing; otherwise a blank name
    // would hit every process of the root.
    EXPECT_EQ(count_processes(""), 0);
    reap(a);
    EXPECT_EQ(count_processes("/tmp/pptpd_client/vpn"), 1);  // a zombie has no command line
    reap(b);
    reap(host);
}

TEST_F(Processes, KillallAndStopProcessStringSignalAndRecord)
{
    pid_t a = start_sleeper("/etc/bin/abc123", true);
    pid_t b = start_sleeper("httpd", true);
    pid_t host = start_sleeper("/etc/bin/abc123", false);
    EXPECT_EQ(killall("abc123", SIGKILL), 1);  // base name of argv[0]
    EXPECT_EQ(stop_process_string("httpd", "httpd 300"), 1);
    int st = 0;
    ASSERT_EQ(::waitpid(a, &st, 0), a);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    ASSERT_EQ(::waitpid(b, &st, 0), b);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // With WNOHANG, 0 means the child is still running; its pid would mean it had died.
    EXPECT_EQ(::waitpid(host, &st, WNOHANG), 0);  // the host's process lives on
    reap(host);
    EXPECT_EQ(root.commands(), (Lines{"killall -KILL abc123", "stop_process_string httpd httpd 300"}));
}

TEST_F(Processes, EvalNowaitStartsOnlyAStandIn)
{
    const char* const argv[] = {"micropython", "/etc/exdisk/python/daemon/a.py", nullptr};
    EXPECT_EQ(eval_nowait(argv), 0);  // recorded, nothing to start
    root.add_standin("micropython", "echo \"$@\" > \"$ROUTER_ROOT/tmp/ran\"\n");
    int pid = eval_nowait(argv);
    ASSERT_GT(pid, 0);
    int st = -1;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(root.read_file("/tmp/ran"), "/etc/exdisk/python/daemon/a.py\n");
    EXPECT_EQ(root.commands(), (Lines{"micropython /etc/exdisk/python/daemon/a.py",
                                      "micropython /etc/exdisk/python/daemon/a.py"}));
}

// A detached command leaves its caller no child to reap and none of its
// output on the caller's standard output or error.
TEST_F(Processes, EvalDetachedLeavesNothingBehind)
{
    // Five copies may run at once, so each writes to a name holding its own pid and then renames
    // it; the reader sees a whole file or none.
    root.add_standin("ipsec", "echo whack-out; echo whack-err >&2; echo \"$@\" > \"$ROUTER_ROOT/tmp/ran.$$\"; mv \"$ROUTER_ROOT/tmp/ran.$$\" \"$ROUTER_ROOT/tmp/ran\"\n");
    const std::string capture = root.path("/tmp/capture");
    // The helper is a fresh process without children of its own, so its wait for any child sees
    // only what eval_detached leaves. It can also redirect its output without touching the test's.
    pid_t helper = ::fork();
    if (helper == 0) {
        int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(2);
        const char* const argv[] = {"ipsec", "whack", "--status", nullptr};
        int r = 0;
        for (int i = 0; i < 5 && r == 0; ++i) r = eval_detached(argv);
        errno = 0;
        // ECHILD means there is no child at all, while a return of 0 would mean one is still
        // running.
        bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        ::_exit(r == 0 && none_left ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(::waitpid(helper, &st, 0), helper);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The command is not a child of this process and cannot be waited for, so its file is polled
    // instead.
    ASSERT_TRUE(root.wait_file("/tmp/ran", 20000));
    EXPECT_EQ(root.read_file("/tmp/ran"), "whack --status\n");
    EXPECT_EQ(root.read_file("/tmp/capture"), "");
    EXPECT_EQ(root.commands().size(), 5u);
}

TEST_F(Processes, LivenessStampHoldsTheUptime)
{
    root.write_file("/proc/uptime", "1234.56 99.00\n");
    EXPECT_EQ(start_process_run("redial"), 0);
    EXPECT_EQ(root.read_file("/tmp/runtm/redial"), "1234\n");
    // A name that would lead out of /tmp/runtm is refused.
    EXPECT_EQ(start_process_run("../x"), -1);
}

}  // namespace
