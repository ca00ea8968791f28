// Cost of the serial side per chunk: a record through the serial cache to a
// link, and a message queued in a port's output ring (the port takes
// nothing, so the drop-oldest rule runs too).  Run under a private root:
// each send rewrites the byte-counter file, as it does on the router.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "common/platform/paths.h"
#include "core/cache.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "tests/support/root.h"

namespace {

// One private root for the whole run, removed at exit.
void private_root() { static rtest::ScopedRoot root; }

int take_all(void*, dtu_link*, const uint8_t*, int n) { return n; }
const dtu_proto_ops sink_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, take_all};

void BM_CacheAppendDrain(benchmark::State& state)
{
    private_root();
    dtu_cache_alloc();
    dtu_self().cfg.cache = 1;
    dtu_self().links[0] = dtu_link{};
    dtu_self().links[0].active = 1;
    dtu_self().links[0].fd = 1;
    dtu_self().links[0].proto = &sink_ops;
    std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        dtu_cache_append(chunk.data(), static_cast<int>(chunk.size()));
        dtu_cache_drain();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    dtu_self().links[0] = dtu_link{};
    dtu_cache_free();
}
BENCHMARK(BM_CacheAppendDrain)->Arg(64)->Arg(1024);

void BM_RingQueueBlockedPort(benchmark::State& state)
{
    private_root();
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::vector<uint8_t> fill(65536, 0);
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    dtu_serial& s = dtu_self().serials[0];
    memset(&s, 0, sizeof s);
    dtu_self().serials[1].fd = -1;
    s.fd = fds[1];
    s.txsize = DTU_SERIAL_RING;
    s.txbuf = static_cast<uint8_t*>(malloc(DTU_SERIAL_RING));
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x24);
    for (auto _ : state) dtu_serial_send(nullptr, nullptr, msg.data(), static_cast<int>(msg.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    dtu_serial_close_all();
    close(fds[0]);
}
BENCHMARK(BM_RingQueueBlockedPort)->Arg(256)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
