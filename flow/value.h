// Traffic amounts of the accounting daemon.
//
// A flow_value is whole GiB plus the bytes below the GiB; the history file
// keeps it packed into one 32-bit flow_word:
//   bit 31 clear: bits 0..30 are the byte count (amounts below 1 GiB);
//   bit 31 set:   bits 20..30 the GiB count, bits 0..19 the KiB below it
//                 (the remainder below 1 KiB is dropped).
#pragma once
#include <cstdint>

struct flow_value {
    int8_t gib = 0;      // whole GiB (2^30 bytes)
    uint32_t bytes = 0;  // below 2^30
};

using flow_word = uint32_t;

constexpr uint32_t FLOW_GIB = 1u << 30;
// The largest amount a flow_value holds; sums saturate here.
constexpr flow_value FLOW_VALUE_MAX{127, FLOW_GIB - 1};

bool flow_iszero(const flow_value& v);
int flow_com(const flow_value& a, const flow_value& b);
int flow_add(const flow_value& a, const flow_value& b, flow_value& out);
int flow_sub(const flow_value& a, const flow_value& b, flow_value& out);
int flow_set(const flow_value& src, flow_value& dst);
int flow_raw_tran(uint32_t count, flow_value& out);
int flow_tran(flow_word word, flow_value& out);
int flow_revertran(const flow_value& v, flow_word& word);

// Display text of an amount ("0.00K", "1.50K", "1536.00M") written into
// `show` (20 bytes); returns show.
const char* flow_node_show(const flow_value& v, char (&show)[20]);

// A byte count as a flow_value; 128 GiB and more saturate.
flow_value flow_from_bytes(uint64_t count);
uint64_t flow_bytes_of(const flow_value& v);  // negative amounts read as 0

// An amount of whole MB (a threshold setting) as a flow_value; values of
// 128 GiB and more saturate.
flow_value flow_from_mb(uint32_t mb);
