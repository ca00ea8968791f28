// GGA sentences in serial data.
#pragma once
#include <cstdint>

// Finds the last GGA sentence of the chunk whose checksum is valid: its
// length (from "$" to the second checksum character) with its offset in
// *start, or 0 when there is none.  The checksum is the XOR of the bytes
// between "$" and "*" without the commas, which for a standard GGA sentence
// (14 commas) equals the NMEA 0183 checksum; the GNSS service checks it the
// same way.
int gga_find_last(const uint8_t* data, int len, int* start);
