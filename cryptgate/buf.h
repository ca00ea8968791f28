// The gateway's byte buffer: every receive buffer and every session's frame
// buffer.  Unread bytes are data[read .. write).
#pragma once
#include <array>
#include <cstdint>

inline constexpr int ENC_BUF_SIZE = 2048;

struct enc_buf {
    std::array<uint8_t, ENC_BUF_SIZE> data;
    int capacity;
    int read;
    int write;
    // What the IEC frame checks read from (+ read): normally data, or a
    // temporary view over bytes elsewhere.
    uint8_t* data_ptr;

    int unread() const { return write - read; }
    const uint8_t* head() const { return data.data() + read; }
};

// One allocation; capacity 2048, both indexes 0; NULL when out of memory.
enc_buf* enc_buf_alloc();
void enc_buf_free(enc_buf* b);
void enc_buf_reset(enc_buf* b);  // capacity 2048, indexes 0, data_ptr = data
// Moves the unread bytes to the front; read ends at 0.
void enc_buf_compact(enc_buf* b);
