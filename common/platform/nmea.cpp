/*
 * Finds checksummed GGA sentences in a byte buffer, keeping no state between calls, so the caller
 * carries the scan position from one hit to the next.
 */
#include "common/platform/nmea.h"

int hex_nibble(int c)
{
    c &= 0xFF;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int nmea_gga_next(const uint8_t* data, int len, int from, nmea_sum_rule rule, int* start)
{
    if (!data || !start || from < 0) return 0;
    // The subtraction cannot overflow for a large from, and 7 remaining bytes cover the read of
    // data[i + 5].
    for (int i = from; len - i >= 7; ++i) {
        if (data[i] != '$' || data[i + 3] != 'G' || data[i + 4] != 'G' || data[i + 5] != 'A') continue;
        int star = -1;
        for (int k = i + 7; k < len; ++k) {
            if (data[k] == '*') {
                star = k;
                break;
            }
        }
        if (star < 0 || len - star - 1 < 2) continue;
        uint8_t sum = 0;
        for (int k = i + 1; k < star; ++k)
            if (rule == NMEA_SUM_ALL || data[k] != ',') sum ^= data[k];
        const int d1 = hex_nibble(data[star + 1]);
        const int d2 = hex_nibble(data[star + 2]);
        // Both characters must be digits: a stray byte (-1) must never
        // combine with the other digit into a matching value.
        if (d1 < 0 || d2 < 0 || d1 * 16 + d2 != sum) continue;
        *start = i;
        // The 3 covers '*' and both digits: '$' at 1 and '*' at 9 give length 11.
        return star + 3 - i;
    }
    return 0;
}
