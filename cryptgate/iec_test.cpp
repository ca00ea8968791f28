/*
 * Drives enc_iec_check with literal byte frames and compares the returned length, the class and
 * the logged text, then feeds the effects it hands back to enc_iec_apply. apdu() and asdu() build
 * 104 frames from a few bytes; check() loads a frame into the fixture's buffer and runs the
 * classifier on it. The field lengths, the MD5 context and enc_upd_result are globals, so the
 * fixture reloads the lengths before each test and the upgrade test sets its result back to 0. The
 * last test covers the MD5 routines by themselves.
 */
#include "cryptgate/iec.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

class Iec : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        nvram_set("syslog_pri_ur", "7");
        // asdu() writes three object address octets, so the element byte is found only with this
        // length. The setting reaches enc_iec through enc_iec_cfg(); a test that changes it has to
        // call that again.
        nvram_set("enc_iecifolen_104", "3");
        enc_iec_cfg();
    }
    // Runs the combined check over bytes; the class in *cls.
    int check(bytes b, int* cls, enc_iec_effect* eff = nullptr, bytes* after = nullptr)
    {
        // The indexes start over on every call, so one test can check several frames in turn. The
        // copy below has no bound of its own: a frame must fit into the buffer.
        buf.capacity = ENC_BUF_SIZE;
        buf.read = 0;
        buf.write = static_cast<int>(b.size());
        std::memcpy(buf.data.data(), b.data(), b.size());
        buf.data_ptr = buf.data.data();
        *cls = 0;
        int r = enc_iec_check(&buf, cls, eff);
        // The link-address rewrite happens in the buffer, not in b, so the result has to be read
        // back from there.
        if (after) after->assign(buf.data.begin(), buf.data.begin() + static_cast<long>(b.size()));
        return r;
    }
    rtest::PrivateRoot root;
    enc_buf buf;
};

// An IEC-104 I frame around an ASDU (two-octet cause and common address,
// three-octet object address as the field lengths below set).
bytes apdu(bytes asdu)
{
    bytes f = {0x68, static_cast<uint8_t>(asdu.size() + 4), 0x00, 0x00, 0x00, 0x00};
    f.insert(f.end(), asdu.begin(), asdu.end());
    return f;
}

// TI, COT octet, element byte (VSQ 1, originator 0, CA 01 00, IOA 3 octets).
bytes asdu(uint8_t ti, uint8_t cot, uint8_t ele, bytes rest = {})
{
    bytes a = {ti, 0x01, cot, 0x00, 0x01, 0x00};
    // Type 203 gets a two-octet object address whatever length is configured, which puts its
    // element byte at offset 8 of the ASDU instead of 9.
    if (ti == 203)
        a.insert(a.end(), {0x01, 0x00});
    else
        a.insert(a.end(), {0x01, 0x00, 0x00});
    a.push_back(ele);
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

TEST_F(Iec, ClassesOfIec104Frames)
{
    // Neighbouring rows differ in one input to show what decides the class. For type 45 with cause
    // 6, element 0x81 gives class 8 and 0x01 gives 11, so the top bit counts. Cause 0x86 without
    // its top bit is 6 and still gives 11, while 0x46 keeps bit 6, matches no listed cause and
    // falls to 7.
    const struct {
        bytes frame;
        int cls;
        int apptype;
    } cases[] = {
        {{0x68, 0x04, 0x43, 0x00, 0x00, 0x00}, 1, 0},  // U TESTFR act
        {{0x68, 0x04, 0x01, 0x00, 0x02, 0x00}, 1, 0},  // S
        {apdu(asdu(70, 4, 0)), 2, 0},
        {apdu(asdu(100, 6, 20)), 3, 0},
        {apdu(asdu(36, 3, 0)), 4, 0},
        {apdu(asdu(1, 3, 1)), 6, 0},
        {apdu(asdu(45, 6, 0x81)), 8, 5},
        {apdu(asdu(46, 7, 0x81)), 9, 2},
        {apdu(asdu(45, 8, 0x01)), 10, 5},
        {apdu(asdu(45, 0, 0x01)), 10, 5},
        {apdu(asdu(45, 0, 0x81)), 7, 0},
        {apdu(asdu(45, 6, 0x01)), 11, 7},
        {apdu(asdu(45, 0x86, 0x01)), 11, 7},  // test bit: masked off
        {apdu(asdu(45, 0x46, 0x01)), 7, 0},   // negative confirmation: another cause
        {apdu(asdu(42, 6, 0)), 12, 0},
        {apdu(asdu(105, 6, 1)), 13, 0},
        {apdu(asdu(210, 6, 0, {7})), 15, 1},
        {apdu(asdu(210, 5, 2, {9})), 14, 0},
        {apdu(asdu(200, 6, 0)), 17, 1},
        {apdu(asdu(200, 7, 0)), 16, 0},
        {apdu(asdu(48, 6, 0)), 16, 0},
        {apdu(asdu(203, 6, 0x80)), 18, 1},
        {apdu(asdu(203, 7, 0x80)), 19, 2},
        {apdu(asdu(203, 6, 0x00)), 20, 3},
        {apdu(asdu(203, 8, 0x40)), 21, 3},
        {apdu(asdu(203, 6, 0xC0)), 16, 0},
        {apdu(asdu(206, 3, 0)), 22, 0},
        {apdu(asdu(211, 5, 0)), 23, 0},
        {apdu(asdu(211, 6, 0x80)), 24, 1},
        {apdu(asdu(211, 7, 0x80)), 25, 2},
        {apdu(asdu(211, 6, 0x00)), 27, 0},
        {apdu(asdu(211, 7, 0x00)), 28, 0},
        {apdu({45, 0x01}), 4, 0},  // too short for a cause: read no further
    };
    for (const auto& c : cases) {
        int cls = 0;
        EXPECT_EQ(check(c.frame, &cls), static_cast<int>(c.frame.size())) << c.cls;
        EXPECT_EQ(cls, c.cls) << (int)c.frame[6];
        EXPECT_EQ(enc_class_to_apptype(cls), c.apptype) << c.cls;
    }
}

TEST_F(Iec, TwoCauseOctetsReadOnlyTheFirst)
{
    // Single command, cause 06 with originator 01, S/E 0: class 11.
    nvram_set("enc_iecifolen_104", "2");
    // The fixture has already loaded a length of 3, so the lengths are read again. With two
    // address octets the element is at ASDU offset 8, and the frame is 6 + 9 = 15 octets. Reading
    // both cause octets as one number would give 0x0106 instead of 6.
    enc_iec_cfg();
    int cls = 0;
    EXPECT_EQ(check(apdu({45, 0x01, 0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01}), &cls), 15);
    EXPECT_EQ(cls, 11);
}

TEST_F(Iec, IncompleteWaitsMalformedSkips)
{
    // Each row pairs the result with a piece of the log, which tells the reason for a refusal
    // where the result alone cannot. In the row with 0x05 and 0x06 the two FT1.2 length octets
    // differ, but as an APDU the 5 asks for seven octets and five are there, so the answer is to
    // wait. The last row takes the single 0xE5 and leaves the 0x10 behind it for the next check.
    const struct {
        bytes frame;
        int result;
        const char* line;
    } cases[] = {
        {{0x68, 0x05, 0x43, 0x00, 0x00, 0x00, 0x00}, ENC_IEC_MALFORMED, "no len 6"},
        {{0x68, 0x04, 0x43, 0x00, 0x00}, ENC_IEC_INCOMPLETE, "less 6"},
        {{0x68, 0x0A}, ENC_IEC_INCOMPLETE, "less 4"},
        {{0x68, 0x05, 0x06, 0x68, 0x00}, ENC_IEC_INCOMPLETE, "1 05 2 06"},  // no FT1.2 frame, maybe an APDU
        {{0x10, 0x49, 0x05}, ENC_IEC_INCOMPLETE, "len 6, left 3"},
        {{0x10, 0x49, 0x05, 0x00, 0x4E, 0x17}, ENC_IEC_MALFORMED, "len 6, no 16 but 17"},
        {{0x68, 0x03, 0x03, 0x68, 0x08, 0x01, 0x00, 0x09, 0x15}, ENC_IEC_MALFORMED, "len 9, no 16 but 15"},
        {{0x41, 0x42}, ENC_IEC_MALFORMED, "no 68 but 41"},
        {{0xE5, 0x10}, 1, "E5 left 2"},
    };
    for (const auto& c : cases) {
        int cls = 0;
        EXPECT_EQ(check(c.frame, &cls), c.result) << c.line;
        EXPECT_NE(root.messages().find(c.line), std::string::npos) << c.line;
    }
}

TEST_F(Iec, FixedFrameLinkAddressRewrittenWhenAsked)
{
    int cls = 0;
    bytes after;
    EXPECT_EQ(check({0x10, 0x49, 0x05, 0x00, 0x4E, 0x16}, &cls, nullptr, &after), 6);
    EXPECT_EQ(after, (bytes{0x10, 0x49, 0x05, 0x00, 0x4E, 0x16}));
    // This key works on the next check without another enc_iec_cfg(). Address 5 becomes 1, and the
    // checksum has to follow: 0x49 + 0x05 = 0x4E turns into 0x49 + 0x01 = 0x4A. Control octet 0x49
    // has bit 6 set, bits 5 and 4 clear and 9 in its low four bits, as the log line says.
    nvtmp_set("enc_addr101", "1");
    EXPECT_EQ(check({0x10, 0x49, 0x05, 0x00, 0x4E, 0x16}, &cls, nullptr, &after), 6);
    EXPECT_EQ(after, (bytes{0x10, 0x49, 0x01, 0x00, 0x4A, 0x16}));
    EXPECT_EQ(cls, 1);
    EXPECT_NE(root.messages().find("DW prm:1, fcb:0, fcv:0, fc:9"), std::string::npos);
}

TEST_F(Iec, VariableFt12FrameClassifiedFromItsAsdu)
{
    // 68 L L 68 C A(2) ASDU(TI 45, VSQ, COT 2, CA 2, IOA 2, SCO) CS 16
    bytes f = {0x68, 0x0C, 0x0C, 0x68, 0x53, 0x01, 0x00, 45, 0x01, 0x06, 0x00, 0x01, 0x00, 0x01, 0x60, 0x81, 0x00, 0x16};
    int cls = 0;
    // The length octet 0x0C covers control, address and ASDU, 12 octets; four in front and two
    // behind make 18. Type 45, cause 6 and element 0x81 give class 8, as in a 104 frame.
    EXPECT_EQ(check(f, &cls), 18);
    EXPECT_EQ(cls, 8);
}

TEST_F(Iec, FieldLengthsOutsideTheirRangesFallBack)
{
    // An object address length of 4 is refused and becomes 2, while a link address length of 1 is
    // accepted. The ASDU of a 101 frame then starts at 4 + 1 + 1 = 6, the offset in the log.
    nvram_set("enc_iecifolen_104", "4");
    nvram_set("enc_iecaddlen_101", "1");
    enc_iec_cfg();
    EXPECT_EQ(enc_iec.ifo104, 2);
    EXPECT_EQ(enc_iec.addr101, 1);
    EXPECT_NE(root.messages().find("offset 101:6"), std::string::npos);
    EXPECT_NE(root.messages().find("104 rsn 2, pub 2, ifo 2"), std::string::npos);
}

TEST_F(Iec, ClockCommandIsAnEffectNotAnAction)
{
    // CP56Time2a: 30.500 s, 15 min, 10 h, day 17, month 12, year 26.
    bytes t = {0x24, 0x77, 15, 10, 17, 12, 26};
    // The first time octet takes the place of the element byte and the other six follow it. The
    // first two are milliseconds, low octet first: 0x7724 is 30500, so the command gets 30
    // seconds.
    bytes a = asdu(103, 6, t[0], bytes(t.begin() + 1, t.end()));
    int cls = 0;
    enc_iec_effect eff{};
    EXPECT_GT(check(apdu(a), &cls, &eff), 0);
    EXPECT_EQ(cls, 5);
    EXPECT_TRUE(root.commands().empty());  // classifying sets nothing
    ASSERT_EQ(eff.kind, ENC_IEC_CLOCK);
    // A clock effect carries its values in its own fields, so no frame is needed here.
    enc_iec_apply(eff, nullptr, 0);
    EXPECT_EQ(root.commands(), std::vector<std::string>{"rtc_tm ss 2026 12 17 10 15 30"});
    EXPECT_NE(root.messages().find("set time 2026-12-17  10:15:30"), std::string::npos);

    // Values out of range never reach the command; cause 7 and the
    // disabling key give no clock effect at all.
    eff.month = 13;
    enc_iec_apply(eff, nullptr, 0);
    EXPECT_EQ(root.commands().size(), 1u);
    EXPECT_GT(check(apdu(asdu(103, 7, t[0], bytes(t.begin() + 1, t.end()))), &cls, &eff), 0);
    // eff still held the clock effect of the earlier check, so this also shows that the check
    // clears an old effect.
    EXPECT_EQ(eff.kind, ENC_IEC_NONE);
    nvtmp_set("enc_timedisable", "");
    EXPECT_GT(check(apdu(a), &cls, &eff), 0);
    EXPECT_EQ(eff.kind, ENC_IEC_NONE);
    EXPECT_EQ(cls, 5);
}

TEST_F(Iec, UpgradeDigestFollowsStartSegmentsAndEnd)
{
    enc_iec_effect eff{};
    int cls = 0;
    // ASSERT_GT returns from the lambda only; the test itself goes on after a failure.
    auto run = [&](const bytes& frame) {
        ASSERT_GT(check(frame, &cls, &eff), 0);
        enc_iec_apply(eff, buf.data.data(), buf.write);
    };
    enc_upd_result = -1;  // left over from an earlier upgrade
    run(apdu(asdu(211, 6, 0x80)));
    EXPECT_EQ(cls, 24);
    EXPECT_EQ(enc_upd_result, 0);
    // File segment: element 02 09, nine more octets, data "abc", last octet.
    bytes seg = {0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0x55};
    // Only "abc" may enter the digest. It follows 6 octets of APCI, 9 of ASDU header and 11 of
    // segment header, so the effect has to cover bytes 26 to 28 of the frame.
    run(apdu(asdu(210, 5, seg[0], bytes(seg.begin() + 1, seg.end()))));
    EXPECT_EQ(cls, 14);
    // MD5Final changes the context it finishes, so it works on a copy and the shared digest stays
    // open.
    MD5_CTX copy = enc_md5_ctx;
    uint8_t d[16];
    MD5Final(d, &copy);
    const uint8_t md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(d, md5_abc, 16), 0);
    enc_upd_result = -2;  // the signature frame recorded a time failure
    run(apdu(asdu(211, 6, 0x00)));
    EXPECT_EQ(cls, 27);
    // The end frame turns the recorded failure -2 into the positive code 2, which is due to be
    // reported.
    EXPECT_EQ(enc_upd_result, 2);
    enc_upd_result = 0;
}

TEST(Md5, ReferenceVectors)
{
    const struct {
        const char* in;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        // In two pieces, across a block boundary for the long one.
        const size_t n = std::strlen(c.in), half = n / 2;
        // The 80-character input is split 40 and 40, so the second call fills the first 64-byte
        // block with 24 bytes and keeps 16. The empty input makes two updates of length zero.
        MD5Update(&ctx, reinterpret_cast<const uint8_t*>(c.in), half);
        MD5Update(&ctx, reinterpret_cast<const uint8_t*>(c.in) + half, n - half);
        uint8_t d[16];
        MD5Final(d, &ctx);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, c.hex) << c.in;
    }
}

}  // namespace
