// NMEA helpers shared by the bridge's GGA forwarder and the GNSS daemon.
#pragma once
#include <cstdint>

// The value of the ASCII hexadecimal digit in the low byte of c: '0'-'9'
// give 0-9, 'a'-'f' and 'A'-'F' give 10-15, any other byte -1.
int hex_nibble(int c);

// How the checksum of a sentence is formed: the NMEA 0183 checksum is the
// XOR of every byte between '$' and '*'; the bridge's forwarder leaves the
// commas out (the same value for a sentence with an even number of commas,
// such as a standard GGA sentence with 14).
enum nmea_sum_rule { NMEA_SUM_ALL = 0, NMEA_SUM_SKIP_COMMAS = 1 };

// Scans data[from, len) for the next GGA sentence with a valid checksum:
// '$', two talker bytes (any), "GGA", then the first '*' from 7 bytes after
// the '$' on, followed by two hexadecimal digits (either case) inside the
// data.  A candidate that fails is passed over by one byte.  Returns the
// sentence length ('$' through the second checksum digit) with its offset in
// *start, or 0 when there is none; scan on from *start + length.
int nmea_gga_next(const uint8_t* data, int len, int from, nmea_sum_rule rule, int* start);
