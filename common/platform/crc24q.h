// CRC-24Q, the checksum of RTCM version 3 frames (polynomial 0x864CFB,
// initial value 0, not reflected, no final XOR).
#pragma once
#include <cstdint>

uint32_t crc24q(const uint8_t* data, int len);
