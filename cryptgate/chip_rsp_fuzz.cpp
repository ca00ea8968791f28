// Chip responses as the SPI device hands them over: first byte the count
// offset, the rest the response buffer.
#include "cryptgate/chip_frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::vector<uint8_t> rsp(data + 1, data + size);  // exact size: overreads trip the sanitizer
    const int cmd_len = 8;
    const int count = cmd_len + static_cast<int>(data[0]) - 16;
    if (!rsp.empty()) {
        enc_chip_rsp_verdict(count, cmd_len, rsp.data(), static_cast<int>(rsp.size()));
        enc_chip_lrc_check(rsp.data(), static_cast<int>(rsp.size()));
    }
    return 0;
}
