#include "common/platform/clock.h"

#include "common/platform/log.h"

#include <atomic>
#include <mutex>
#include <ctime>
#include <sys/sysinfo.h>

namespace {
// Added to the monotonic clock so that "now" is never the zero time value,
// which many stamps use for "none".
constexpr uint64_t kOffsetUs = 1000000;
// Where a hand-driven clock starts.
constexpr uint64_t kManualStartUs = 1000ull * 1000000;

// The hand-driven clock is a test hook: a 64-bit value under a mutex rather
// than a 64-bit atomic, which 32-bit MIPS can only do through libatomic.
std::atomic<bool> g_manual{false};
std::mutex g_manual_mutex;
uint64_t g_manual_us = kManualStartUs;

uint64_t manual_us()
{
    std::lock_guard<std::mutex> lock(g_manual_mutex);
    return g_manual_us;
}

uint64_t now_us()
{
    if (g_manual.load(std::memory_order_acquire)) return manual_us();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u +
           kOffsetUs;
}
}  // namespace

void clock_now(struct timeval* tv)
{
    uint64_t us = now_us();
    tv->tv_sec = static_cast<time_t>(us / 1000000u);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000u);
}

uint32_t clock_now_ms()
{
    struct timeval tv;
    clock_now(&tv);
    return tv_ms(tv);
}

unsigned long redial_get_time()
{
    if (g_manual.load(std::memory_order_acquire))
        return static_cast<unsigned long>(manual_us() / 1000000u);
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        logmsg(3, "sysinfo get error");
        return 0;
    }
    return static_cast<unsigned long>(si.uptime);
}

void clock_manual(bool on)
{
    if (on) {
        std::lock_guard<std::mutex> lock(g_manual_mutex);
        g_manual_us = kManualStartUs;
    }
    g_manual.store(on, std::memory_order_release);
}

void clock_advance_ms(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(g_manual_mutex);
    g_manual_us += static_cast<uint64_t>(ms) * 1000u;
}
