#include "common/platform/daemon.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The retry loop and daemon_start are exercised with the rc tests; here the
// signal set.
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

    for (int i = 0; i < 4; ++i) ::sigaction(sigs[i], &saved[i], nullptr);
}

}  // namespace
