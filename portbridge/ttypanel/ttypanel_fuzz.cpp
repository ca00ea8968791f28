// Console bytes in chunks through the record reassembly and handler.  Under
// a private root with no web server in the process listing, so sessions
// never connect anywhere.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/support/fuzz_root.h"
#include "ttypanel/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/ttyfuzzXXXXXX";
    static bool ok = rtest::fuzz_private_root(root);
    static auto c = std::make_unique<ttypanel_ctx>();
    if (!ok) return 0;
    c->head = c->tail = 0;
    c->fill = 0;
    c->long_buf.reset();
    // The first byte of every chunk is its length: the split points of the
    // console reads.
    size_t at = 0;
    while (at < size) {
        size_t want = data[at] * 23u + 1u;
        ++at;
        size_t n = std::min<size_t>(want, size - at);
        n = std::min<size_t>(n, TTY_IN_SIZE - c->fill);
        if (n == 0) break;
        std::memcpy(c->in.data() + c->fill, data + at, n);
        c->fill += static_cast<uint32_t>(n);
        at += n;
        if (ttypanel_take_input(*c) < 0) break;
        if (c->fill > TTY_IN_SIZE) __builtin_trap();
    }
    return 0;
}
