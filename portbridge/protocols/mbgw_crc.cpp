// CRC-16/MODBUS with the usual pair of 256-entry tables (high and low byte
// of the running CRC), generated at compile time from the polynomial.
#include "protocols/mbgw.h"

#include <array>

namespace {

struct crc_tables {
    std::array<uint8_t, 256> hi{};
    std::array<uint8_t, 256> lo{};
};

constexpr crc_tables make_tables()
{
    crc_tables t;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        t.lo[i] = static_cast<uint8_t>(crc & 0xFF);
        t.hi[i] = static_cast<uint8_t>(crc >> 8);
    }
    return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

uint16_t modbus_crc16(const uint8_t* data, int len)
{
    uint8_t lo = 0xFF, hi = 0xFF;
    for (int i = 0; i < len; ++i) {
        const uint8_t idx = lo ^ data[i];
        lo = hi ^ tables.lo[idx];
        hi = tables.hi[idx];
    }
    return static_cast<uint16_t>(hi << 8 | lo);
}
