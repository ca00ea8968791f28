// The worker's heartbeat and the main thread's liveness watch.
//
// The worker bumps the heartbeat after every loop turn and on both ends of
// each bounded wait it declares (opening the channel, completing a write,
// connecting a local service).  The watch ends the process when the
// heartbeat stands still for more than `limit` checks, but checks that fall
// inside a declared wait do not count: a slow but normal connect or send is
// not a stall, while a wait that overruns its own bound is.
#include "cloudtunnel/module.h"

#include "common/platform/clock.h"

uint32_t feedWatchdog(RemoteAccessModuleInfo* m)
{
    return m->heartbeat.fetch_add(1, std::memory_order_relaxed) + 1;
}

void workerWaitBegin(RemoteAccessModuleInfo* m, uint32_t ms)
{
    m->busy_until.store(clock_now_ms() + ms, std::memory_order_relaxed);
    m->busy.store(1, std::memory_order_release);
    feedWatchdog(m);
}

void workerWaitEnd(RemoteAccessModuleInfo* m)
{
    m->busy.store(0, std::memory_order_release);
    feedWatchdog(m);
}

int platform_create_thread(RemoteAccessModuleInfo* m, void* (*entry)(void*), void* arg)
{
    if (m->run_state.load() != RA_RUN_NOT_STARTED)
        return -1;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    m->heartbeat.store(0);
    m->last_heartbeat = 0;
    m->still_checks = 0;
    rc = pthread_create(&m->thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

int platform_thread_isalive(RemoteAccessModuleInfo* m, int limit)
{
    const uint32_t hb = m->heartbeat.load(std::memory_order_relaxed);
    if (hb != m->last_heartbeat) {
        m->last_heartbeat = hb;
        m->still_checks = 0;
        return 0;
    }
    if (m->busy.load(std::memory_order_acquire) &&
        static_cast<int32_t>(m->busy_until.load(std::memory_order_relaxed) - clock_now_ms()) > 0) {
        m->still_checks = 0;
        return 0;
    }
    m->still_checks++;
    return m->still_checks > limit ? -1 : 0;
}
