// ZRUDP_net_recv: any datagram from the centre, before and after registration.
#include "protocols/zrudp.h"
#include "protocols/zrtcp_fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    zrfuzz::session s(&ZRUDP_ops, false, false);
    if (data[0] & 4) {
        static const uint8_t ack[16] = {0x7B, 0x81, 0x00, 0x10, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0x7B};
        s.recv(ack, sizeof ack);
    }
    s.feed(data + 2, size - 2, data[1]);
    return 0;
}
