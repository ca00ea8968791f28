// The history file: its bytes, the period total over the ring, the file
// operations.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "flow/history.h"
#include "tests/support/harness.h"

namespace {

TEST(FlowHistory, ImageIsLittleEndianAtFixedOffsets)
{
    flow_record r;
    r.first = 2;
    r.current = 41;
    r.days[0].s2_recv = 0x11223344;
    // Values with the top bit set show that the fields survive as unsigned 32-bit numbers, and
    // four different bytes reveal a wrong byte order.
    r.days[41].time = 0xA1B2C3D4;
    r.days[41].s1_sent = 0x80100001;
    uint8_t img[FLOW_RECORD_SIZE];
    flow_record_encode(r, img);
    EXPECT_EQ(img[0], 2);
    EXPECT_EQ(img[4], 41);
    // days[0].s2_recv at 8 + 16
    EXPECT_EQ(img[24], 0x44);
    EXPECT_EQ(img[27], 0x11);
    // days[41] at 8 + 41 * 20 = 828
    EXPECT_EQ(img[828], 0xD4);
    EXPECT_EQ(img[831], 0xA1);
    EXPECT_EQ(img[832], 0x01);
    EXPECT_EQ(img[835], 0x80);
    flow_record back = flow_record_decode(img);
    EXPECT_EQ(back.days[41].s1_sent, 0x80100001u);
    EXPECT_EQ(back.days[0].s2_recv, 0x11223344u);
    // A short image reads as zero past its end.
    flow_record shortr = flow_record_decode(std::span<const uint8_t>(img, 4));
    // Four bytes hold just the first index; the current index lies wholly past the end, so it
    // reads as 0.
    EXPECT_EQ(shortr.first, 2u);
    EXPECT_EQ(shortr.current, 0u);
}

// Gives sent, received and the two SIMs different amounts, so that a mixed-up word changes the
// sum.
TEST(FlowHistory, PeriodTotalOverTheRing)
{
    flow_record r;
    r.first = r.current = 1;
    EXPECT_TRUE(flow_iszero(flow_get_all(r, 0)));

    // Full ring: first = current + 1; every entry counts, plus days[0].
    r.first = 6;
    // The walk runs from 6 to 41 and on from 1 to 5, which is all 41 entries. SIM 1 gets 41 * 101
    // + 1000 = 5141 bytes, SIM 2 gets 41 * 7 = 287, as its words in days[0] are zero.
    r.current = 5;
    for (int i = 1; i <= FLOW_RING_DAYS; ++i) {
        r.days[i].s1_sent = 100;
        r.days[i].s1_recv = 1;
        r.days[i].s2_sent = 7;
    }
    r.days[0].s1_recv = 1000;
    flow_value v = flow_get_all(r, 0);
    EXPECT_EQ(v.gib, 0);
    EXPECT_EQ(v.bytes, 41u * 101u + 1000u);
    EXPECT_EQ(flow_get_all(r, 1).bytes, 41u * 7u);

    // Part of the ring, wrapping past 41.
    r.first = 40;
    r.current = 2;
    // Entries 40, 41, 1 and 2 count, giving 4 * 101 + 1000 = 1404. The other entries still hold
    // data, so a walk that goes too far would show.
    EXPECT_EQ(flow_get_all(r, 0).bytes, 4u * 101u + 1000u);
}

TEST(FlowHistory, FileIsCreatedAndWrittenWhole)
{
    rtest::PrivateRoot root;
    std::string path = root.path("/tmp/m1flow.bin");
    uint8_t img[FLOW_RECORD_SIZE];
    // The return of 0 means opened but empty, as opposed to -1 for a file that cannot be opened.
    EXPECT_EQ(flow_edisk_read(path.c_str(), img, FLOW_RECORD_SIZE), 0);  // new file
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode given at creation passes through the process's umask; the usual 022 leaves 0644
    // intact.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The bytes count up and wrap after 255, so a piece written at a wrong offset would generally
    // fail the comparison.
    for (int i = 0; i < FLOW_RECORD_SIZE; ++i) img[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(flow_edisk_write(path.c_str(), img, FLOW_RECORD_SIZE), FLOW_RECORD_SIZE);
    uint8_t back[FLOW_RECORD_SIZE] = {};
    EXPECT_EQ(flow_edisk_read(path.c_str(), back, FLOW_RECORD_SIZE), FLOW_RECORD_SIZE);
    EXPECT_EQ(0, std::memcmp(img, back, FLOW_RECORD_SIZE));
    // Opening creates a missing file but not a missing directory, so this path fails.
    EXPECT_EQ(flow_edisk_read(root.path("/nope/x").c_str(), back, FLOW_RECORD_SIZE), -1);
}

}  // namespace
