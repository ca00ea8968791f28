// The session message handlers on whatever a station, tool or terminal
// sends: station and tool state machines (the first byte picks the state
// and the side), no chip answering.
#include "cryptgate/session_ops.h"

#include "tests/support/fuzz_root.h"

#include <cstdlib>
#include <cstring>

namespace {
int drop(enc_port*, enc_buf* b) { return b->write - b->read; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/cgsessfuzzXXXXXX";
    static bool ready = [] {
        ::setenv("ROUTER_TIME_SCALE", "0", 1);
        return rtest::fuzz_private_root(root);
    }();
    if (!ready || size < 1 || size > ENC_BUF_SIZE) return 0;
    enc_port port = {nullptr, drop, nullptr};
    if (enc_session_alloc(&port) != 0) return 0;
    port.session->state = data[0] & 7;
    static enc_buf rx;
    enc_buf_reset(&rx);
    std::memcpy(rx.data.data(), data + 1, size - 1);
    rx.write = static_cast<int>(size - 1);
    if (data[0] & 0x80)
        enc_dev_rx(&enc_dw, &port, &rx);
    else
        enc_sta_rx(&enc_up, &port, &rx);
    enc_session_free(&port);
    enc_upd_result = 0;
    return 0;
}
