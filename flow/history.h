// The per-modem history file: 848 bytes, no header, unsigned 32-bit
// little-endian fields.
//   0   first     ring index (1..41) of the oldest day kept
//   4   current   ring index (1..41) of today's entry
//   8   days[0]   totals of the days folded out of the ring
//   28  days[1..41], 20 bytes each: time, s1_sent, s1_recv, s2_sent, s2_recv
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "flow/value.h"

constexpr int FLOW_RING_DAYS = 41;
constexpr int FLOW_RECORD_SIZE = 848;

struct flow_day_entry {
    uint32_t time = 0;  // seconds since 1970 of the last sample written here
    flow_word s1_sent = 0;
    flow_word s1_recv = 0;
    flow_word s2_sent = 0;
    flow_word s2_recv = 0;
};

struct flow_record {
    uint32_t first = 0;
    uint32_t current = 0;
    std::array<flow_day_entry, FLOW_RING_DAYS + 1> days{};
};

// Words of SIM `sim` (0 or 1) of an entry.
flow_word& flow_sent_word(flow_day_entry& e, int sim);
flow_word& flow_recv_word(flow_day_entry& e, int sim);

// True when first and current both lie in 1..41.
bool flow_record_valid(const flow_record& r);

void flow_record_encode(const flow_record& r, std::span<uint8_t, FLOW_RECORD_SIZE> out);
// Reads what there is; bytes past `in` read as zero.
flow_record flow_record_decode(std::span<const uint8_t> in);

// The period total of SIM `sim` (0/1): the ring from first to current,
// stepping cyclically, plus days[0], sent and received together.
flow_value flow_get_all(const flow_record& r, int sim);

// Whole-file read and synchronous write of a history file (path as given:
// the caller maps it below the private root).  A missing file is created.
int flow_edisk_read(const char* path, uint8_t* buffer, int size);
int flow_edisk_write(const char* path, const uint8_t* data, int length);
