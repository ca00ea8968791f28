// The certificate path: chunks of a certificate (slot, total, index, bytes)
// reassembled as the sessions do, then the enciphered object's layout.
#include "cryptgate/pkt.h"

#include "tests/support/fuzz_root.h"

#include <cstring>
#include <memory>

namespace {
int drop(enc_port*, enc_buf* b) { return b->write - b->read; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/cgcertfuzzXXXXXX";
    static bool ready = rtest::fuzz_private_root(root);
    if (!ready) return 0;
    static auto session = std::make_unique<enc_session>();
    std::memset(static_cast<void*>(session.get()), 0, sizeof *session);
    enc_buf_reset(&session->frame);
    enc_port port = {session.get(), drop, nullptr};
    // Records: slot, total, index, length (2 bytes), then that many bytes.
    size_t p = 0;
    while (p + 5 <= size) {
        const int slot = data[p] & 7, total = data[p + 1], index = data[p + 2];
        const size_t n = static_cast<size_t>(data[p + 3] << 8 | data[p + 4]);
        p += 5;
        if (n > size - p) break;
        enc_pkt_mul(&port, &session->certs[slot], index, total, data + p, static_cast<int>(n), data[p - 3] & 1);
        p += n;
    }
    return 0;
}
