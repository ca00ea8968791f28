// Frame check sequence of the TAG configuration protocol: CRC-16/X-25
// (reflected polynomial 0x1021, check value 0x906E for "123456789").
#pragma once
#include <cstdint>

// One run of the table-driven register update, without the initial value
// and the final inversion: callers start from 0xFFFF, may chain runs over
// the pieces of a frame, and invert the result.
uint16_t cfg_crc16(uint16_t crc, const uint8_t* data, uint16_t count);
