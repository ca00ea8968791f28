/*
 * Bytes are stored as they arrive and a line is judged at its line feed: a kept line moves
 * line_start up to pos, a dropped one moves pos back to line_start. The kept lines therefore lie
 * packed from the start of the buffer. burst_begin must run before the first burst_feed, and once
 * done is set further bytes are ignored.
 */
#include "gnssd/burst.h"

#include <cstring>

namespace {

constexpr struct {
    const char head[4];
    nmea_kind kind;
    int key;
} kKinds[] = {
    {"RMC", NMEA_RMC, 0x01}, {"GGA", NMEA_GGA, 0x02}, {"VTG", NMEA_VTG, 0x04}, {"GSA", NMEA_GSA, 0x08},
    {"GSV", NMEA_GSV, 0x10}, {"GLL", NMEA_GLL, 0x20}, {"TXT", NMEA_TXT, 0x40}, {"END", NMEA_END, 0x40},
};

}  // namespace

nmea_kind nmea_line_kind(const uint8_t* line, int len)
{
    if (len < 6 || line[0] != '$') return NMEA_OTHER;
    for (const auto& k : kKinds)
        if (std::memcmp(line + 3, k.head, 3) == 0) return k.kind;
    return NMEA_OTHER;
}

int nmea_kind_key(nmea_kind kind)
{
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.key;
    return 0x40;
}

void burst_begin(burst_state* b, uint8_t* buf, int size, nmea_kind open_kind, nmea_kind close_kind, int key_bits)
{
    *b = burst_state{};
    b->buf = buf;
    b->size = size;
    b->open_kind = open_kind;
    b->close_kind = close_kind;
    b->opened = open_kind == NMEA_OTHER;
    b->key_bits = key_bits;
}

int burst_feed(burst_state* b, uint8_t byte)
{
    if (b->done) return 1;
    b->buf[b->pos++] = byte;
    // Tested before the line is judged, so even a line that would be dropped must fit, with one
    // byte to spare: 120 bytes of lines need a size of 121.
    if (b->pos >= b->size) return -1;
    if (byte != '\n') return 0;

    const uint8_t* line = b->buf + b->line_start;
    const int len = b->pos - b->line_start;
    const nmea_kind kind = nmea_line_kind(line, len);
    if (!b->opened) {
        if (kind != b->open_kind) {
            b->pos = b->line_start;
            return 0;
        }
        // The opening line is not tested as a closing one, so with equal kinds the burst runs to
        // the next such line.
        b->opened = true;
    } else if (kind == b->close_kind) {
        b->done = true;
        // A bare closing line ("$GPEND" and its line feed) is only a marker.
        if (len == 7) {
            b->pos = b->line_start;
            return 1;
        }
    }
    if (b->key_bits & nmea_kind_key(kind))
        b->line_start = b->pos;
    else
        b->pos = b->line_start;
    return b->done ? 1 : 0;
}
