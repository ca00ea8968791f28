#include "cloudtunnel/module.h"

#include "common/platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct WatchTest : ::testing::Test {
    RemoteAccessModuleInfo m;
    void SetUp() override { clock_manual(true); }
    void TearDown() override { clock_manual(false); }
    // One check a second, as the daemon's main thread does.
    int check()
    {
        int rc = platform_thread_isalive(&m, 3);
        clock_advance_ms(1000);
        return rc;
    }
};

TEST_F(WatchTest, FourthStillCheckEndsTheWatch)
{
    feedWatchdog(&m);
    EXPECT_EQ(check(), 0);  // moved
    EXPECT_EQ(check(), 0);  // 1 still
    EXPECT_EQ(check(), 0);  // 2
    feedWatchdog(&m);       // a turn ended: counting starts again
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(check(), 0) << i;
    EXPECT_EQ(check(), -1);
}

TEST_F(WatchTest, HeartbeatWraps)
{
    m.heartbeat.store(0xffffffffu);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(feedWatchdog(&m), 0u);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(m.still_checks, 0);
}

// A declared wait (a slow connect or send) is no stall while it lasts; one
// that overruns its own bound is.
TEST_F(WatchTest, DeclaredWaitsAreTolerated)
{
    struct Case {
        uint32_t declared_ms;
        int seconds_blocked;
        bool survives;
    } cases[] = {
        {60000, 50, true},   // a long open within its bound
        {5000, 4, true},     // a write completing within its bound
        {5000, 10, false},   // a write stuck beyond bound + window
        {0, 5, false},       // nothing declared: the plain window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared_ms);
        RemoteAccessModuleInfo mod;
        EXPECT_EQ(platform_thread_isalive(&mod, 3), 0);
        if (c.declared_ms)
            workerWaitBegin(&mod, c.declared_ms);
        bool alive = true;
        for (int s = 0; s < c.seconds_blocked && alive; ++s) {
            alive = platform_thread_isalive(&mod, 3) == 0;
            clock_advance_ms(1000);
        }
        if (c.declared_ms && alive)
            workerWaitEnd(&mod);
        EXPECT_EQ(alive, c.survives);
        if (alive) {
            // The worker goes on: later checks see the heartbeat moving.
            EXPECT_EQ(platform_thread_isalive(&mod, 3), 0);
            EXPECT_EQ(mod.still_checks, 0);
        }
    }
}

// The worker ended: the watch notices within 4-5 s, and the thread cannot
// be started twice.
TEST_F(WatchTest, StoppedWorkerEndsTheWatch)
{
    clock_manual(false);
    ASSERT_EQ(platform_create_thread(
                  &m,
                  [](void* arg) -> void* {
                      auto* mod = static_cast<RemoteAccessModuleInfo*>(arg);
                      mod->run_state.store(RA_RUN_RUNNING);
                      feedWatchdog(mod);
                      mod->run_state.store(RA_RUN_STOPPED);
                      return nullptr;
                  },
                  &m),
              0);
    while (m.run_state.load() != RA_RUN_STOPPED)
        ;
    EXPECT_EQ(platform_create_thread(&m, [](void*) -> void* { return nullptr; }, nullptr), -1);
    int checks = 0;
    while (platform_thread_isalive(&m, 3) == 0)
        ++checks;
    EXPECT_EQ(checks, 4);
}

}  // namespace
