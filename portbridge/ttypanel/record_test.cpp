/*
 * Checks the header's byte layout, the matching of tag fields, the framing of the front record and
 * the port taken from a process listing. The tests hand bytes in memory straight to the functions,
 * with no console or web server set up. Most are tables that pair an input with its wanted result
 * and print the row that fails.
 */
#include "ttypanel/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ttypanel/tunnel.h"

namespace {

std::vector<uint8_t> header(const char* tag, uint32_t total, uint32_t sid, int32_t seq)
{
    std::vector<uint8_t> b(TTY_HDR);
    tty_put_header(b.data(), tag, total, sid, seq);
    return b;
}

TEST(TtyRecord, HeaderBytesAreLittleEndian)
{
    EXPECT_EQ(header(TTY_TAG_OVER, 24, 0x01020304, -1),
              (std::vector<uint8_t>{'W', 'e', 'B', '\n', 'o', 'v', 'e', 'r', 0, 0, 0, 0, 24, 0, 0, 0, 4, 3, 2, 1,
                                    0xff, 0xff, 0xff, 0xff}));
    // 4120 is 0x1018: its two low bytes differ, so a swapped order would show.
    auto b = header(TTY_TAG_FILE, 0x1000 + 24, 7, 5);
    tty_header h = tty_get_header(std::span<const uint8_t, TTY_HDR>(b.data(), TTY_HDR));
    EXPECT_EQ(h.total_len, 0x1018u);
    EXPECT_EQ(h.session_id, 7u);
    EXPECT_EQ(h.seq, 5);
    EXPECT_EQ(tty_tag_kind(h.tag), tty_kind::file);
}

TEST(TtyRecord, TagNeedsItsTextAndNul)
{
    struct row {
        const char* tag;  // 12 bytes
        tty_kind kind;
    } rows[] = {
        {"WeB\nstart\0\0", tty_kind::start}, {"WeB\nconn\0\0\0", tty_kind::conn},
        {"WeB\nfile\0zz\0", tty_kind::file},  // bytes after the NUL are not looked at
        {"WeB\nlong\0\0\0", tty_kind::long_piece}, {"WeB\nexit\0\0\0", tty_kind::exit},
        {"WeB\nhrt\0\0\0\0", tty_kind::hrt},
        {"WeB\nfileX\0\0", tty_kind::unknown},  // junk right behind the text
        {"WeB\nfil\0\0\0\0", tty_kind::unknown}, {"web\nfile\0\0\0", tty_kind::unknown},
        {"WeB\nstartabc", tty_kind::unknown},
    };
    for (const auto& r : rows) {
        uint8_t tag[12];
        // The last row leaves no NUL in the field: "WeB\n" and "startabc" fill all 12 bytes, and
        // the literal's own NUL is not copied.
        std::memcpy(tag, r.tag, 12);
        EXPECT_EQ(tty_tag_kind(tag), r.kind) << r.tag;
    }
}

TEST(TtyRecord, FrontRecordLengthAndFramingErrors)
{
    struct row {
        uint32_t total;
        size_t have;
        long want;
    } rows[] = {
        {24, 23, 0},           {24, 24, 24},          {30, 29, 0},          {30, 40, 30},
        {5120, 5119, 0},       {5120, 5120, 5120},    {0, 24, -1},          {23, 24, -1},
        {5121, 5120, -1},      {0xffffffffu, 24, -1}, {0x80000018u, 24, -1},
    };
    for (const auto& r : rows) {
        auto b = header(TTY_TAG_FILE, r.total, 1, 0);
        // The vector keeps the whole header while the span shows only r.have bytes: for {24, 23}
        // the result must be 0 although the length is in memory.
        b.resize(std::max<size_t>(r.have, TTY_HDR));
        std::span<const uint8_t> in(b.data(), r.have);
        EXPECT_EQ(tty_front_record(in), r.want) << r.total << " " << r.have;
    }
}

TEST(TtyRecord, PortFromTheProcessListing)
{
    struct row {
        const char* listing;
        int port;
    } rows[] = {
        {"  PID USER  COMMAND\n  812 root  busybox httpd -f -p 8080 -h /www\n", 8080},
        {"  1 root init\n  90 root httpd -p 80\n  91 root httpd -p 81\n", 80},  // the first line
        {"  90 root -p 99 httpd\n", -1},                // "-p" must come after "httpd"
        {"  90 root httpd -p\n", 0},                    // the line ends first
        {"  90 root httpd -p x1\n", 0},                 // an empty run of digits
        {"  90 root httpd -p 123456\n", 0},             // no 16-bit port
        {"  90 root lighttpd -f x\n", -1},
        {"", -1},
        {"  90 root httpd -p 8081", 8081},              // last line without a line end
    };
    // -1 means no "-p" after "httpd", 0 one without a usable number; open_session refuses both.
    for (const auto& r : rows) EXPECT_EQ(ttypanel_port_from_listing(r.listing, std::strlen(r.listing)), r.port) << r.listing;
}

}  // namespace
