// Traffic values: packing, arithmetic, display text, counter parsing.
#include <gtest/gtest.h>

#include <string>

#include "flow/daemon.h"
#include "flow/value.h"

namespace {
constexpr uint32_t GiB = 1u << 30;
constexpr uint32_t MiB = 1u << 20;

// The cast is needed because braces refuse to narrow an int to int8_t.
flow_value V(int g, uint32_t b) { return flow_value{static_cast<int8_t>(g), b}; }

// Each value is packed, compared with the exact word and unpacked again. In the first case 1500 >>
// 10 is 1, so the word is the flag plus (1 << 20) + 1, and the 476 bytes above 1 KiB are gone on
// the way back.
TEST(FlowValue, PackAndUnpack)
{
    struct Case {
        flow_value v;
        flow_word word;
        flow_value back;
    } cases[] = {
        {V(1, 1500), 0x80100001u, V(1, 1024)},  // KiB below the GiB, remainder dropped
        {V(0, 123456789), 123456789u, V(0, 123456789)},  // below 1 GiB: lossless
        {V(0, 0), 0u, V(0, 0)},
        {V(127, GiB - 1), 0x80000000u | (127u << 20) | 0xFFFFFu, V(127, GiB - 1024)},
    };
    for (const auto& c : cases) {
        flow_word w = 0;
        flow_revertran(c.v, w);
        EXPECT_EQ(w, c.word);
        flow_value back;
        flow_tran(w, back);
        EXPECT_EQ(back.gib, c.back.gib);
        EXPECT_EQ(back.bytes, c.back.bytes);
    }
}

TEST(FlowValue, Arithmetic)
{
    flow_value out;
    // 0.75 + 0.5 GiB must carry into gib and leave a quarter. 3 * GiB still fits in 32 bits, so
    // the operand itself does not wrap.
    flow_add(V(0, 3 * GiB / 4), V(0, GiB / 2), out);
    EXPECT_EQ(out.gib, 1);
    EXPECT_EQ(out.bytes, GiB / 4);

    // More GiB wins even against a larger byte remainder.
    EXPECT_GT(flow_com(V(3, 0), V(0, GiB / 2)), 0);
    EXPECT_LT(flow_com(V(0, GiB / 2), V(3, 0)), 0);
    EXPECT_EQ(flow_com(V(2, 5), V(2, 5)), 0);

    // Totals saturate at the largest amount instead of wrapping to negative.
    flow_add(V(120, 0), V(10, 0), out);
    // 130 stored in an int8_t would read as -126.
    EXPECT_EQ(out.gib, FLOW_VALUE_MAX.gib);
    EXPECT_EQ(out.bytes, FLOW_VALUE_MAX.bytes);
    // One byte past the maximum is the smallest sum that has to saturate.
    flow_add(FLOW_VALUE_MAX, V(0, 1), out);
    EXPECT_EQ(flow_com(out, FLOW_VALUE_MAX), 0);

    // a < b: -1 and the output untouched.
    out = V(9, 9);
    EXPECT_EQ(flow_sub(V(0, 10), V(0, 11), out), -1);
    EXPECT_EQ(out.gib, 9);
    EXPECT_EQ(out.bytes, 9u);
    // Needs a borrow from the GiB: (2 GiB + 10) - (2 GiB - 10) leaves 20 bytes.
    EXPECT_EQ(flow_sub(V(2, 10), V(1, GiB - 10), out), 0);
    EXPECT_EQ(out.gib, 0);
    EXPECT_EQ(out.bytes, 20u + GiB - GiB);

    // The largest 32-bit reading, one byte short of 4 GiB.
    flow_raw_tran(0xFFFFFFFFu, out);
    EXPECT_EQ(out.gib, 3);
    EXPECT_EQ(out.bytes, GiB - 1);
}

TEST(FlowValue, DisplayText)
{
    char show[20];
    struct Case {
        flow_value v;
        const char* text;
    } cases[] = {
        {V(0, 0), "0.00K"},
        {V(0, 1536), "1.50K"},
        {V(1, GiB / 2), "1536.00M"},
        {V(0, 512 * MiB), "524288.00K"},
    };
    for (const auto& c : cases) EXPECT_STREQ(flow_node_show(c.v, show), c.text);
}

TEST(FlowValue, ThresholdFromMegabytes)
{
    flow_value v = flow_from_mb(5000);  // 4 GiB + 904 MiB, not a wrapped value
    EXPECT_EQ(v.gib, 4);
    EXPECT_EQ(v.bytes, 904u * MiB);
    // 131072 is 128 * 1024, the first setting that saturates.
    v = flow_from_mb(131072);
    EXPECT_EQ(flow_com(v, FLOW_VALUE_MAX), 0);
}

// The first number after the colon is the received bytes and the ninth the sent bytes. usb0x
// stands before usb0, so a parser matching by prefix would return 111 for usb0. The usb0 count is
// 2^32 + 101, which a 32-bit reading would cut to 101.
const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     2000      20    0    0    0     0       0          0\n"
    "usb0x:     111       1    0    0    0     0          0         0      222       2    0    0    0     0       0          0\n"
    "  usb0: 4294967397      7    0    0    0     0          0         0 5000      9    0    0    0     0       0          0\n"
    " wwan0: 12 broken\n";

// The last name is text copied from the header line: finding it in the input is not enough to make
// it an interface.
TEST(FlowCounters, ParsesTheExactInterface)
{
    struct Case {
        const char* name;
        bool found;
        uint64_t rx, tx;
    } cases[] = {
        {"usb0", true, 4294967397u, 5000u},   // the full 64-bit counter
        {"usb0x", true, 111u, 222u},   // a longer name is another interface
        {"usb", false, 0, 0},
        {"lo", true, 1000u, 2000u},
        {"wwan0", false, 0, 0},        // a short line is skipped
        {"face |bytes    packets errs drop fifo frame compressed multicast|bytes", false, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t rx = 0, tx = 0;
        EXPECT_EQ(flow_netdev_parse(kNetDev, c.name, rx, tx), c.found) << c.name;
        // The counters are compared only on a match; what they hold after a failed lookup is left
        // open.
        if (c.found) {
            EXPECT_EQ(rx, c.rx) << c.name;
            EXPECT_EQ(tx, c.tx) << c.name;
        }
    }
}

}  // namespace
