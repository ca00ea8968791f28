/*
 * Computes the checksum a byte at a time from a table built at compile time.
 */
#include "common/platform/crc24q.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 16;
        for (int b = 0; b < 8; ++b) {
            crc <<= 1;
            // The constant includes bit 24, so the XOR also clears the bit just shifted out.
            if (crc & 0x1000000u) crc ^= 0x1864CFBu;
        }
        t[i] = crc & 0xFFFFFFu;
    }
    return t;
}

constexpr std::array<uint32_t, 256> table = make_table();

}  // namespace

uint32_t crc24q(const uint8_t* data, int len)
{
    uint32_t crc = 0;
    // crc stays below 2^24, so the index stays below 256.
    for (int i = 0; i < len; ++i) crc = ((crc << 8) & 0xFFFFFFu) ^ table[(crc >> 16) ^ data[i]];
    return crc;
}
