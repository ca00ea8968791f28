// Serial records offered to a gateway client whose requests are queued: the
// first byte picks how many requests and how the rest is cut into records.
// A record that the receive step would complete as a whole reply must be
// answered by it.
#include "protocols/mbgw_fuzz_rig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static mbgw_fuzz_rig rig;
    if (size < 1) return 0;
    // Requests of each kind the length rule knows: bit reads, register
    // reads, writes, and a function whose reply runs to the record's end.
    static const uint8_t requests[][12] = {
        {0, 1, 0, 0, 0, 6, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
        {0, 2, 0, 0, 0, 6, 0x11, 0x01, 0x00, 0x00, 0x00, 0x0A},
        {0, 3, 0, 0, 0, 6, 0x11, 0x06, 0x00, 0x01, 0x00, 0x03},
        {0, 4, 0, 0, 0, 6, 0x11, 0x10, 0x00, 0x01, 0x00, 0x01},
    };
    for (int k = 0; k <= (data[0] & 3); ++k) MBGW_net_recv(nullptr, rig.link, requests[(data[0] >> 2 & 3) ^ k], 12);
    const int record = 1 + (data[0] >> 4) * 16;
    size_t i = 1;
    while (i < size) {
        const size_t n = size - i < static_cast<size_t>(record) ? size - i : static_cast<size_t>(record);
        const bool whole = mbgw_reply_whole(dtu_self(), data + i, static_cast<int>(n));
        const int rc = MBGW_serial_recv(nullptr, rig.link, data + i, static_cast<int>(n));
        if (whole && rc != -1) std::abort();
        i += n;
    }
    rig.reset();
    return 0;
}
