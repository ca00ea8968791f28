// Frame dumps leave key material out.
#include "cryptgate/dump.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

using rtest::bytes;

// A plain secure frame of type t whose item block holds n bytes of 0x5A.
bytes frame(uint8_t t, int n)
{
    // The length field counts the bytes after the second 0xEB up to the end of the item block: two
    // zero bytes, type, two length bytes and n data bytes. For n = 40 that is 45, or 0x2D.
    bytes f = {0xEB, static_cast<uint8_t>((n + 5) >> 8), static_cast<uint8_t>(n + 5), 0xEB, 0x00, 0x00, t,
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    f.insert(f.end(), static_cast<size_t>(n), 0x5A);
    uint8_t sum = 0;
    // The sum starts behind the four head bytes and is kept modulo 256.
    for (size_t i = 4; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f.push_back(sum);
    f.push_back(0xD7);
    return f;
}

TEST(Dump, KeyMaterialIsWithheldFromEveryDump)
{
    rtest::ScopedRoot root;
    nvram_set("syslog_pri_ur", "7");
    log_open("ENC");
    // Type 0x1F carries no key, so this frame is shown whole. Its sum is 0x1F + 0x02 + 0x91 + 0x10
    // = 0xC2.
    const bytes status = {0xEB, 0x00, 0x07, 0xEB, 0x00, 0x00, 0x1F, 0x00, 0x02, 0x91, 0x10, 0xC2, 0xD7};
    bytes key_update(245, 0x5A);
    // Seven head bytes go in front of 245 data bytes (0xF5) and one byte follows, 253 in all. The
    // dump shows the head, so 246 are withheld.
    key_update.insert(key_update.begin(), {0x55, 0x80, 0x1C, 0x00, 0x03, 0x00, 0xF5});
    key_update.push_back(0x00);
    const bytes tool_key_payload = {0x46, 0x00, 0x10, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                    0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    const struct {
        const char* what;
        std::function<void()> dump;
        const char* withheld;
        const char* kept;  // bytes still shown
    } cases[] = {
        {"received key update among other frames",
         [&] {
             // The status frames on both sides make the scan find a key frame in mid-buffer and
             // resume behind it. The 248 withheld bytes are the 246 data bytes, the sum and the
             // end byte.
             bytes b = rtest::cat(rtest::cat(status, frame(0x62, 246)), status);
             enc_dump_link(b.data(), static_cast<int>(b.size()));
         },
         "248 bytes withheld", "eb 00 00 62 00 f6"},
        {"received tool key", [&] {
             bytes b = frame(0x46, 40);
             enc_dump_link(b.data(), static_cast<int>(b.size()));
         },
         "42 bytes withheld", "eb 00 2d eb 00 00 46 00 28"},
        {"deciphered tool key", [&] { enc_dump_payload(tool_key_payload.data(), static_cast<int>(tool_key_payload.size())); },
         "16 bytes withheld", "46 00 10"},
        {"chip key update command", [&] { enc_dump_chip_cmd(key_update.data(), static_cast<int>(key_update.size())); },
         "246 bytes withheld", "55 80 1c 00 03 00 f5"},
    };
    for (const auto& c : cases) {
        // Only text logged after this point is searched, so an earlier case cannot satisfy a later
        // one.
        const size_t before = root.messages().size();
        c.dump();
        const std::string log = root.messages().substr(before);
        EXPECT_NE(log.find(c.withheld), std::string::npos) << c.what << "\n" << log;
        EXPECT_NE(log.find(c.kept), std::string::npos) << c.what << "\n" << log;
        // The filler is 0x5A throughout, so two in a row in the log would mean that key bytes were
        // printed.
        EXPECT_EQ(log.find("5a 5a"), std::string::npos) << c.what << "\n" << log;
    }
    // Other frames are dumped whole, the second status frame above included.
    const std::string log = root.messages();
    EXPECT_NE(log.find("eb 00 07 eb 00 00 1f 00 02 91 10 c2 d7"), std::string::npos) << log;
}

}  // namespace
