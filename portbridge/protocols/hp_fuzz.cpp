// HP_net_recv: any datagram, or any TCP byte stream cut anywhere, from the
// centre, before and after registration.
#include "protocols/hp.h"
#include "protocols/zrtcp_fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool stream = (data[0] & 1) != 0;
    zrfuzz::session s(&HP_ops, stream, false);
    if (data[0] & 4) {
        // UDP acknowledgement; over TCP the same 16 bytes are a whole frame.
        static const uint8_t ack[16] = {0x7B, 0x81, 0x00, 0x10, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0x7B};
        s.recv(ack, sizeof ack);
    }
    s.feed(data + 2, size - 2, data[1]);
    return 0;
}
