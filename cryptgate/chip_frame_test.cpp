/*
 * Pins the chip frame layout with fixed byte strings: whole commands with their LRC, the data
 * limit, the response LRC and the order of the verdicts. No device is needed, because a transfer
 * is imitated by a buffer and a count.
 */
#include "cryptgate/chip_frame.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes build(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, bytes data = {})
{
    uint8_t f[ENC_CHIP_CMD_MAX];
    int n = enc_chip_cmd_build(f, cla, ins, p1, p2, data);
    EXPECT_EQ(enc_chip_lrc_set(f), n);
    return bytes(f, f + n);
}

TEST(ChipFrame, CommandFramesWithTheirLrc)
{
    // The leading 0x55 is not covered: 0x84 ^ 0x08 is 0x8C, whose complement is 0x73.
    EXPECT_EQ(build(0x00, 0x84, 0x00, 0x08), (bytes{0x55, 0x00, 0x84, 0x00, 0x08, 0x00, 0x00, 0x73}));
    EXPECT_EQ(build(0x80, 0x1A, 0x00, 0x00), (bytes{0x55, 0x80, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x65}));
    EXPECT_EQ(build(0x00, 0xB0, 0x99, 0x05, {0x00, 0x08}),
              (bytes{0x55, 0x00, 0xB0, 0x99, 0x05, 0x00, 0x02, 0x00, 0x08, 0xD9}));
    EXPECT_EQ(build(0x00, 0xB0, 0x81, 0x00, {0x00, 0x02}),
              (bytes{0x55, 0x00, 0xB0, 0x81, 0x00, 0x00, 0x02, 0x00, 0x02, 0xCE}));
}

TEST(ChipFrame, DataAboveTheFrameLimitIsRefused)
{
    uint8_t f[ENC_CHIP_CMD_MAX];
    bytes params(16), data(1009);
    // The limit applies to the sum of the parts: 16 + 1008 is exactly 1024 and passes, 16 + 1009
    // is one too many.
    EXPECT_EQ(enc_chip_cmd_build(f, 0x80, 0x26, 0x60, 0x01, params, bytes(1008)), 1032);
    EXPECT_EQ(enc_chip_cmd_build(f, 0x80, 0x26, 0x60, 0x01, params, data), -1);
}

TEST(ChipFrame, ResponseLrc)
{
    // The data bytes 1 to 8 XOR to 8, so 0x90 ^ 0x08 ^ 0x08 leaves 0x90 and the LRC is 0x6F.
    bytes rsp = {0xAA, 0x90, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x6F};
    EXPECT_EQ(enc_chip_lrc_check(rsp.data(), static_cast<int>(rsp.size())), 14);
    rsp.back() ^= 1;
    EXPECT_EQ(enc_chip_lrc_check(rsp.data(), static_cast<int>(rsp.size())), -1);
    // A frame announcing more bytes than there are is no frame.
    EXPECT_EQ(enc_chip_lrc_check(rsp.data(), 10), -1);
}

TEST(ChipFrame, AttemptVerdicts)
{
    const bytes ok = {0x00, 0x90, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x6F};
    bytes bad_lrc = ok;
    bad_lrc.back() = 0;
    // The LRC has to be right here, or the verdict would stop at ENC_CHIP_RSP_LRC before the
    // status word is looked at.
    const bytes sw = {0x00, 0x6A, 0x82, 0x00, 0x00, static_cast<uint8_t>(~(0x6A ^ 0x82))};
    const int cmd = 8;
    const struct {
        const bytes* rsp;
        int count;
        enc_chip_verdict want;
    } cases[] = {
        {&ok, cmd + 14, ENC_CHIP_RSP_OK},
        {&ok, 0, ENC_CHIP_RSP_IOCTL},
        {&ok, -1, ENC_CHIP_RSP_IOCTL},
        {&ok, cmd + 5, ENC_CHIP_RSP_LEN},   // R not above 5
        {&ok, cmd + 13, ENC_CHIP_RSP_LEN},  // Le (8) not below R - 5
        {&ok, cmd + 15, ENC_CHIP_RSP_LRC},  // a count longer than the frame
        {&bad_lrc, cmd + 14, ENC_CHIP_RSP_LRC},
        {&sw, cmd + 6, ENC_CHIP_RSP_SW},
    };
    for (const auto& c : cases) {
        bytes rsp = *c.rsp;
        // The padding keeps a count one byte too long inside the buffer, so it reaches the LRC
        // check.
        rsp.resize(32);
        EXPECT_EQ(enc_chip_rsp_verdict(c.count, cmd, rsp.data(), 32), c.want) << c.count;
    }
}

}  // namespace
