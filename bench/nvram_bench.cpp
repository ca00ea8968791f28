// Cost of the settings stores: the log gate reads syslog_pri_ur before every
// log line, so a get of an unchanged store must stay well under a
// microsecond.  The store holds a router-sized set of keys.
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "common/platform/store.h"
#include "common/platform/store_file.h"
#include "tests/support/harness.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

// Removed again at exit.
rtest::PrivateRoot& bench_root()
{
    static rtest::PrivateRoot root;
    static bool seeded = [] {
        root.enter();
        for (int i = 0; i < 200; ++i)
            nvram_set(("key_" + std::to_string(i)).c_str(), std::string(24, 'a' + i % 26).c_str());
        nvram_set("dtu_clientmode", std::string(400, '1').c_str());
        nvram_set("syslog_pri_ur", "6");
        return true;
    }();
    (void)seeded;
    return root;
}

void BM_GetUnchanged(benchmark::State& state)
{
    bench_root();
    for (auto _ : state) benchmark::DoNotOptimize(nvram_safe_get("syslog_pri_ur"));
}
BENCHMARK(BM_GetUnchanged);

// The log gate's own read: the number, through a copy that hands out nothing.
void BM_IntUnchanged(benchmark::State& state)
{
    bench_root();
    for (auto _ : state) benchmark::DoNotOptimize(nvram_int("syslog_pri_ur"));
}
BENCHMARK(BM_IntUnchanged);

// Another program has set a key since the last get: the file is read again.
void BM_GetChanged(benchmark::State& state)
{
    bench_root();
    settings_store other("nvram", "/etc/nvram.db");
    int i = 0;
    for (auto _ : state) {
        other.set("cur_value", (i++ & 1) ? "1" : "2");
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(nvram_safe_get("syslog_pri_ur"));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}
BENCHMARK(BM_GetChanged)->UseManualTime();

// The reading part of a reload, without the file system.
void BM_ParseStore(benchmark::State& state)
{
    rtest::PrivateRoot& root = bench_root();
    std::string text = root.read_file("/etc/nvram.db");
    for (auto _ : state)
        benchmark::DoNotOptimize(store_parse({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStore);

void BM_Set(benchmark::State& state)
{
    bench_root();
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(nvram_set("dtu_inval", (i++ & 1) ? "50" : "100"));
}
BENCHMARK(BM_Set);

}  // namespace

BENCHMARK_MAIN();
