// Secure frames from a station or tool: the parser with its checks on
// whatever bytes arrive.  No chip answers (encrypted frames fail their
// decryption after the driver's attempts, without pauses).
#include "cryptgate/pkt.h"

#include "tests/support/fuzz_root.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
int drop(enc_port*, enc_buf* b) { return b->write - b->read; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/cgpktfuzzXXXXXX";
    static bool ready = [] {
        ::setenv("ROUTER_TIME_SCALE", "0", 1);
        return rtest::fuzz_private_root(root);
    }();
    if (!ready || size < 1 || size > ENC_BUF_SIZE) return 0;
    static auto session = std::make_unique<enc_session>();
    std::memset(static_cast<void*>(session.get()), 0, sizeof *session);
    enc_buf_reset(&session->frame);
    session->state = data[0] & 7;
    enc_port port = {session.get(), drop, nullptr};
    static enc_buf rx;
    enc_buf_reset(&rx);
    std::memcpy(rx.data.data(), data + 1, size - 1);
    rx.write = static_cast<int>(size - 1);
    while (rx.read < rx.write) {
        uint8_t iec[255], item[512];
        enc_iec_ref ref = {iec, 0};
        enc_item it = {item, 0, 512};
        int count = 1, type = -1;
        const int r = enc_pkt_parse(&port, session.get(), &type, &rx, &ref, &it, &count);
        if (r == -2) break;
        rx.read += r == -1 ? 1 : enc_pkt_length(&rx);
    }
    enc_upd_result = 0;
    return 0;
}
