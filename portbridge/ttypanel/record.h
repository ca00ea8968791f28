// Records of the console web tunnel: a 24-byte little-endian header
//   0  tag[12]     tag text and its NUL; bytes after the NUL mean nothing
//   12 total_len   u32, header included
//   16 session_id  u32
//   20 seq         i32, the session's running number or -1
// followed by total_len - 24 payload bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

enum : uint32_t {
    TTY_HDR = 24,
    TTY_IN_SIZE = 5120,           // console input buffer
    TTY_OUT_SIZE = 5242880,       // records waiting for the console
    TTY_LONG_SIZE = 10485760,     // one long upload
    TTY_SLOTS = 20,
    TTY_RECV_MAX = 4096,          // one read from the web server
};

inline constexpr const char* TTY_TAG_START = "WeB\nstart";
inline constexpr const char* TTY_TAG_CONN = "WeB\nconn";
inline constexpr const char* TTY_TAG_FILE = "WeB\nfile";
inline constexpr const char* TTY_TAG_LONG = "WeB\nlong";
inline constexpr const char* TTY_TAG_EXIT = "WeB\nexit";
inline constexpr const char* TTY_TAG_HRT = "WeB\nhrt";
inline constexpr const char* TTY_TAG_OK = "WeB\nok";
inline constexpr const char* TTY_TAG_OVER = "WeB\nover";

enum class tty_kind { start, conn, file, long_piece, exit, hrt, ok, over, unknown };

struct tty_header {
    uint8_t tag[12];
    uint32_t total_len;
    uint32_t session_id;
    int32_t seq;
};

// Header bytes at `at` (24 bytes of room): the tag text with its NUL, the
// rest of the tag field zero.
void tty_put_header(uint8_t* at, const char* tag, uint32_t total_len, uint32_t session_id, int32_t seq);
tty_header tty_get_header(std::span<const uint8_t, TTY_HDR> at);

// The kind a received tag field names: the tag text immediately followed by its NUL.
tty_kind tty_tag_kind(const uint8_t (&tag)[12]);

// Length of the complete record at the front of `in`: 0 while more bytes
// are needed, -1 for a header whose total_len can never make a record
// (below the header's own 24 bytes, or beyond the input buffer).
long tty_front_record(std::span<const uint8_t> in);
