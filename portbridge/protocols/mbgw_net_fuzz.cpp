// Bytes from a Modbus TCP client, cut into reads at input-chosen points, with
// the clock moved on between reads so requests also expire.
#include "protocols/mbgw_fuzz_rig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static mbgw_fuzz_rig rig;
    size_t i = 0;
    while (i < size) {
        const size_t cut = 1 + data[i] % 64;  // length of this read
        const size_t n = cut < size - i - 1 ? cut : size - i - 1;
        MBGW_net_recv(nullptr, rig.link, data + i + 1, static_cast<int>(n));
        clock_advance_ms(static_cast<uint32_t>(data[i]) * 20);
        MBGW_heartbeat(nullptr, rig.link);
        i += 1 + n;
    }
    rig.reset();
    return 0;
}
