// Serial chunks of any size and any drain outcome through a small serial
// cache: records stay whole, in order, and inside the buffer.
#include "core/cache.h"
#include "core/instance.h"
#include "core/link.h"

#include "common/platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include "tests/support/fuzz_root.h"

namespace {

int next_result;  // what the link's serial_recv answers
int fuzz_recv(void*, dtu_link*, const uint8_t*, int n) { return next_result == 1000 ? n : next_result; }
const dtu_proto_ops fuzz_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fuzz_recv};

void check()
{
    const serial_cache& c = dtu_self().cache;
    if (c.head < 0 || c.head > c.tail || c.tail > c.size) std::abort();
    int at = c.head;
    while (at < c.tail) {
        if (at + DTU_CACHE_HDR > c.tail || c.base[at] != DTU_CACHE_MARK) std::abort();
        at += (c.base[at + 1] | (c.base[at + 2] << 8)) + DTU_CACHE_HDR;
    }
    if (at != c.tail) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        static char root[] = "/tmp/cachefuzzXXXXXX";
        return rtest::fuzz_private_root(root);
    }();
    (void)once;

    // A cache of a few records' room, so that every room rule is reached.
    dtu_cache_free();
    dtu_self().cache.size = 6000;
    dtu_self().cache.base = static_cast<uint8_t*>(malloc(static_cast<size_t>(dtu_self().cache.size)));
    dtu_self().cache.head = dtu_self().cache.tail = 0;
    dtu_link& l = dtu_self().links[0];
    l = dtu_link{};
    l.active = 1;
    l.fd = 1;
    l.connecting_fd = -1;
    l.proto = &fuzz_ops;

    size_t i = 0;
    uint8_t chunk[1024];
    while (i < size) {
        uint8_t op = data[i++];
        if (op & 1) {
            // Append a chunk of 1..1024 bytes.
            int len = 1 + ((op >> 1) | ((i < size ? data[i++] : 0) << 7)) % 1024;
            memset(chunk, op, static_cast<size_t>(len));
            dtu_cache_append(chunk, len);
            int n = dtu_self().cache.base[dtu_self().cache.tail - len - 2] | (dtu_self().cache.base[dtu_self().cache.tail - len - 1] << 8);
            if (n != len || dtu_self().cache.base[dtu_self().cache.tail - 1] != op) std::abort();  // newest record last
        } else {
            dtu_self().cfg.cache = (op >> 1) & 1;
            dtu_self().conn_mode = (op >> 2) % 3;
            int pick = op >> 4;
            next_result = pick < 8 ? pick - 2 : pick < 12 ? 1000 : (pick - 12) * 300;
            dtu_cache_drain();
        }
        check();
    }
    dtu_self().links[0] = dtu_link{};
    dtu_cache_free();
    return 0;
}
