/*
 * Runs a byte-wise CRC over a buffer from a 256-entry table that is built and spot-checked at
 * compile time, so no start-up step is needed.
 */
#include "services/cfg_crc.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t v = static_cast<uint16_t>(i);
        // 0x8408 is 0x1021 with its bits reversed, because this register shifts right.
        for (int b = 0; b < 8; ++b) v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
        t[i] = v;
    }
    return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x1189 && kTable[2] == 0x2312 && kTable[3] == 0x329B);

}  // namespace

uint16_t cfg_crc16(uint16_t crc, const uint8_t* data, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>(kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}
