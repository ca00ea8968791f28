/*
 * Exercises a daemon's life cycle: its ignored signals, the fork to the background, and the retry
 * loop steered by an nvram key. The signal test changes the test process itself, so it puts the
 * old dispositions back. The fork test places a throwaway process between the runner and
 * daemon_start, because that call ends its caller. The retry tests share one static call counter
 * and run with their waits scaled down to a hundredth.
 */
#include "common/platform/daemon.h"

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

using DaemonStart = PrivateRootTest;

TEST(Daemon, IgnoresHangupChildInterruptAndBrokenPipe)
{
    const int sigs[] = {SIGHUP, SIGCHLD, SIGINT, SIGPIPE};
    struct sigaction saved[4];
    for (int i = 0; i < 4; ++i) ::sigaction(sigs[i], nullptr, &saved[i]);

    daemon_ignore_signals();
    for (int s : sigs) {
        struct sigaction now;
        ::sigaction(s, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << sigabbrev_np(s);
    }
    struct sigaction term;
    ::sigaction(SIGTERM, nullptr, &term);
    EXPECT_NE(term.sa_handler, SIG_IGN);  // a daemon can still be stopped

    // Left ignored, SIGCHLD would make the kernel reap children unasked, and a later waitpid in
    // this process would fail with ECHILD.
    for (int i = 0; i < 4; ++i) ::sigaction(sigs[i], &saved[i], nullptr);
}

TEST_F(DaemonStart, LeavesAChildRunningAndTheParentExitsZero)
{
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        daemon_start();
        // The daemon: report who it is, then end.
        root.write_file("/tmp/daemon", std::to_string(::getpid()));
        // _exit ends the copy here, without running the test framework's remaining code or exit
        // handlers a second time.
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The daemon is a grandchild, so waitpid cannot follow it; its file is awaited instead, for up
    // to 5 s.
    ASSERT_TRUE(root.wait_file("/tmp/daemon", 5000));
    const int daemon_pid = std::atoi(root.read_file("/tmp/daemon").c_str());
    EXPECT_GT(daemon_pid, 0);
    // A pid other than the starter's shows that daemon_start really forked.
    EXPECT_NE(daemon_pid, starter);
}

class RetryLoop : public PrivateRootTest {
protected:
    void SetUp() override
    {
        PrivateRootTest::SetUp();
        ::setenv("ROUTER_TIME_SCALE", "0.01", 1);
        calls = 0;
    }
    void TearDown() override { ::unsetenv("ROUTER_TIME_SCALE"); }
    // The body is a plain function pointer, so its lambda can capture nothing and counts in a
    // static. SetUp must zero it, as the value outlives each test.
    static inline int calls = 0;
};

TEST_F(RetryLoop, TwentyRunsThenRebootRequestsUntilSwitchedOff)
{
    nvram_set("dtu_mode", "1");
    // Switch the bridge off once the second reboot request went out.
    std::thread off([this] {
        if (root.wait_log("Reboot: DTU Max try\n", 20000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            nvram_set("dtu_mode", "0");
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    int rc = run_retry("dtu_mode", 20, 3, "DTU try %d/%d", "Reboot: DTU Max try", [] { return ++calls, -1; });
    auto elapsed = std::chrono::steady_clock::now() - t0;
    off.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(calls, 20);
    // 20 waits of 3 s and at least one of 10 s, scaled by 0.01.
    EXPECT_GE(elapsed, std::chrono::milliseconds(20 * 30 + 100));

    const std::string msgs = root.messages();
    // Each search goes on from the previous hit, so the tries must be logged in ascending order,
    // and the reboot line after the last one.
    size_t at = 0;
    for (int i = 1; i <= 20; ++i) {
        at = msgs.find("]: DTU try " + std::to_string(i) + "/20\n", at);
        ASSERT_NE(at, std::string::npos) << "try " << i;
    }
    EXPECT_NE(msgs.find("4 QTXS1[" + std::to_string(::getpid()) + "]: Reboot: DTU Max try\n", at), std::string::npos);
    const auto cmds = root.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[2], "event 1 1 15");
}

TEST_F(RetryLoop, StopsWhenTheKeyTurnsOff)
{
    // A missing key keeps the daemon switched off, like "0".
    EXPECT_EQ(run_retry("enc_mode", 20, 5, "ENC try %d/%d", "Reboot: ENC Max try", [] { return ++calls; }), 0);
    nvram_set("enc_mode", "0");
    EXPECT_EQ(run_retry("enc_mode", 20, 5, "ENC try %d/%d", "Reboot: ENC Max try", [] { return ++calls; }), 0);
    EXPECT_EQ(calls, 0);

    nvram_set("enc_mode", "1");
    int rc = run_retry("enc_mode", 20, 5, "ENC try %d/%d", "Reboot: ENC Max try", [] {
        // The key goes off inside the third run. That try is still logged, but no fourth run
        // starts and no reboot command is recorded.
        if (++calls == 3) nvram_set("enc_mode", "0");
        return -1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(calls, 3);
    EXPECT_NE(root.messages().find("ENC try 3/20"), std::string::npos);
    EXPECT_TRUE(root.commands().empty());
}

}  // namespace
