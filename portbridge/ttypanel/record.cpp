/*
 * Writes and reads the fixed header of console records and finds where the record at the front of
 * the input ends. Numbers are handled byte by byte as little-endian, whatever the processor's
 * order. A reader first has tty_front_record confirm a whole record, then decodes its header and
 * classifies the tag.
 */
#include "ttypanel/record.h"

#include <algorithm>
#include <cstring>

namespace {

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

struct tag_row {
    const char* text;
    tty_kind kind;
};

constexpr tag_row kTags[] = {
    {TTY_TAG_START, tty_kind::start}, {TTY_TAG_CONN, tty_kind::conn}, {TTY_TAG_FILE, tty_kind::file},
    {TTY_TAG_LONG, tty_kind::long_piece}, {TTY_TAG_EXIT, tty_kind::exit}, {TTY_TAG_HRT, tty_kind::hrt},
    {TTY_TAG_OK, tty_kind::ok}, {TTY_TAG_OVER, tty_kind::over},
};

}  // namespace

void tty_put_header(uint8_t* at, const char* tag, uint32_t total_len, uint32_t session_id, int32_t seq)
{
    std::memset(at, 0, 12);
    // Copying at most 11 bytes over the cleared field keeps a NUL at its end.
    std::memcpy(at, tag, std::min<size_t>(std::strlen(tag), 11));
    put_le32(at + 12, total_len);
    put_le32(at + 16, session_id);
    put_le32(at + 20, static_cast<uint32_t>(seq));
}

tty_header tty_get_header(std::span<const uint8_t, TTY_HDR> at)
{
    tty_header h;
    std::memcpy(h.tag, at.data(), sizeof h.tag);
    h.total_len = get_le32(at.data() + 12);
    h.session_id = get_le32(at.data() + 16);
    h.seq = static_cast<int32_t>(get_le32(at.data() + 20));
    return h;
}

tty_kind tty_tag_kind(const uint8_t (&tag)[12])
{
    // The peer's tags are answered only for the kinds it sends; ok and over
    // are the router's own and mean nothing coming in.
    for (const auto& row : kTags) {
        // Including the NUL rejects longer tags such as "WeB\nstart!"; bytes after it are ignored.
        // A table text may have at most 11 characters, or the compare would read past the tag.
        size_t n = std::strlen(row.text) + 1;  // the text and its NUL
        if (std::memcmp(tag, row.text, n) == 0) return row.kind;
    }
    return tty_kind::unknown;
}

// Returns the record's length once complete, 0 while bytes are lacking, -1 when the length cannot
// be valid. With a total of 30, 24 bytes give 0 and 30 or more give 30.
long tty_front_record(std::span<const uint8_t> in)
{
    if (in.size() < TTY_HDR) return 0;
    uint32_t total = get_le32(in.data() + 12);
    if (total < TTY_HDR || total > TTY_IN_SIZE) return -1;
    return in.size() >= total ? static_cast<long>(total) : 0;
}
