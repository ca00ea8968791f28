/*
 * Checks the frame lists of gps_cfg_frames. Length and checksum are recomputed from the bytes of
 * each UBX frame, so an edited payload with a stale header or checksum fails. The remaining tests
 * pin the order of the names and a few payload values.
 */
#include "gnssd/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> names(int type)
{
    std::vector<std::string> out;
    for (const cfg_frame& f : gps_cfg_frames(type)) out.push_back(f.name);
    return out;
}

TEST(ConfigFrames, EveryUbxFrameCarriesItsOwnLengthAndChecksum)
{
    for (int type = 0; type < 3; ++type) {
        for (const cfg_frame& f : gps_cfg_frames(type)) {
            if (f.bytes[0] == '$') continue;
            SCOPED_TRACE(f.name);
            // Two sync bytes, class, id, two length bytes and two checksum bytes make 8 even with
            // an empty payload.
            ASSERT_GE(f.bytes.size(), 8u);
            EXPECT_EQ(f.bytes[0], 0xB5);
            EXPECT_EQ(f.bytes[1], 0x62);
            EXPECT_EQ(f.bytes[2], 0x06);  // CFG class
            const size_t len = f.bytes[4] | f.bytes[5] << 8;
            EXPECT_EQ(f.bytes.size(), len + 8);
            uint8_t a, b;
            // Class, id and the two length bytes add 4 to the payload; the sync bytes and the
            // checksum itself stay out.
            ubx_checksum(f.bytes.subspan(2, len + 4), &a, &b);
            EXPECT_EQ(a, f.bytes[len + 6]);
            EXPECT_EQ(b, f.bytes[len + 7]);
        }
    }
}

TEST(ConfigFrames, EachTypeSendsItsFramesInOrder)
{
    EXPECT_EQ(names(0), (std::vector<std::string>{"G3", "N0", "T0", "G7B", "PCAS04", "P", "PCAS01"}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"G3", "N1", "T1", "G7G", "PCAS04", "P", "PCAS01"}));
    EXPECT_EQ(names(2), (std::vector<std::string>{"G3", "N2", "T1", "PCAS04", "P", "PCAS01"}));
    // A type without its own list, such as 7, gets that of type 2.
    EXPECT_EQ(names(7), names(2));
    const struct {
        int type;
        const char* text;
    } cmds[] = {{0, "$PCAS04,3*1A"}, {1, "$PCAS04,1*18"}, {2, "$PCAS04,2*1B"}};
    for (const auto& c : cmds) {
        const auto frames = gps_cfg_frames(c.type);
        // Counted from the end because the lists differ in length but share their last three
        // names.
        const auto& pcas04 = frames[frames.size() - 3];
        EXPECT_EQ(std::string(pcas04.bytes.begin(), pcas04.bytes.end()), c.text);
        const auto& pcas01 = frames.back();
        EXPECT_EQ(std::string(pcas01.bytes.begin(), pcas01.bytes.end()), "$PCAS01,5*19");
    }
}

TEST(ConfigFrames, PortFrameSetsUart1To115200)
{
    const auto frames = gps_cfg_frames(1);
    const cfg_frame& p = frames[5];
    ASSERT_STREQ(p.name, "P");
    // The payload starts at byte 6, so this is its offset 8, little-endian: 115200 is 0x0001C200,
    // stored as 00 C2 01 00.
    const uint32_t baud = p.bytes[14] | p.bytes[15] << 8 | p.bytes[16] << 16 | p.bytes[17] << 24;
    EXPECT_EQ(baud, 115200u);
    EXPECT_EQ(p.bytes[6], 1);  // port id: UART 1
}

}  // namespace
