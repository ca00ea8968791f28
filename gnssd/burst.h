// One burst of NMEA sentences from the receiver: the lines from an opening
// sentence to a closing one, filtered by the sentence key bits.  The filter
// works on the bytes as they arrive, in the caller's buffer.
#pragma once
#include <cstdint>

// Sentence kinds.  A line is a kind when its first six characters, with the
// talker letters (second and third) read as 'x', equal the kind's head.
enum nmea_kind {
    NMEA_OTHER = 0,
    NMEA_RMC,
    NMEA_GGA,
    NMEA_VTG,
    NMEA_GSA,
    NMEA_GSV,
    NMEA_GLL,
    NMEA_TXT,
    NMEA_END,
};
nmea_kind nmea_line_kind(const uint8_t* line, int len);
// The key bit that keeps a line of this kind (0x40 for every other kind).
int nmea_kind_key(nmea_kind k);

struct burst_state {
    uint8_t* buf = nullptr;
    int size = 0;
    int pos = 0;         // write position
    int line_start = 0;
    bool opened = false;
    bool done = false;
    nmea_kind open_kind = NMEA_RMC;   // NMEA_OTHER: opened from the first line
    nmea_kind close_kind = NMEA_GLL;
    int key_bits = 0x7F;
};

// Sets up a burst into buf[0, size).
void burst_begin(burst_state* b, uint8_t* buf, int size, nmea_kind open_kind, nmea_kind close_kind, int key_bits);
// Takes one byte: 0 go on, 1 the burst is complete (its length is b->pos),
// -1 the buffer is full ("Got err" is the caller's).
int burst_feed(burst_state* b, uint8_t byte);
