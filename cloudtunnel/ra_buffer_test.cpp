/*
 * Exercises the buffer at its limits: the last value that fits, the first that does not, and the
 * offsets after a refusal. Each test builds its own small buffer, changes it through the public
 * functions and then looks at the offsets and bytes directly. Setup steps use ASSERT, because
 * going on after a failed create would reach through a null data pointer.
 */
#include "cloudtunnel/ra_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies by length and not up to a NUL, so it also works on a completely full buffer. The read
// offset must not be past the write offset, as a negative length would become a huge size_t.
std::string unread(RABuffer& b)
{
    return std::string(reinterpret_cast<char*>(getRABufferReadPointer(&b)),
                       static_cast<size_t>(getRABufferReadLen(&b)));
}

TEST(RABuffer, CreateRefusesBadArguments)
{
    RABuffer b;
    EXPECT_EQ(createRABuffer(nullptr, 10), -1);
    EXPECT_EQ(createRABuffer(&b, 0), -1);
    EXPECT_EQ(createRABuffer(&b, -5), -1);
    ASSERT_EQ(createRABuffer(&b, 16), 0);
    EXPECT_EQ(b.size, 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b.data[i], 0);
}

TEST(RABuffer, WriteUpToExactlyTheSize)
{
    RABuffer b;
    ASSERT_EQ(createRABuffer(&b, 8), 0);
    ASSERT_EQ(writeRABuffer(&b, "abc", 3), 0);
    // 3 + 5 fills all 8 bytes, which leaves no room for a zero after the text.
    ASSERT_EQ(writeRABuffer(&b, "defgh", 5), 0);
    EXPECT_EQ(b.write, 8);
    EXPECT_EQ(writeRABuffer(&b, "x", 1), -1);  // one byte more: refused, nothing written
    EXPECT_EQ(b.write, 8);
    EXPECT_EQ(unread(b), "abcdefgh");
    ASSERT_EQ(resetRAbuffer(&b), 0);
    EXPECT_EQ(getRABufferReadLen(&b), 0);
    EXPECT_EQ(b.data[0], 0);
}

TEST(RABuffer, MovesAreBoundedByTheSizeNotTheOtherOffset)
{
    struct Case {
        int read, write, n;
        bool moves_read;
        int ok, read_after, write_after;
    } cases[] = {
        {2, 4, 5, true, 0, 7, 4},     // past the write offset but within the size
        {2, 4, 9, true, -1, 2, 4},    // beyond the size
        {2, 4, -2, true, 0, 0, 4},
        {2, 4, -3, true, -1, 2, 4},   // -(read + 1)
        {0, 4, 6, false, 0, 0, 10},   // write offset may reach the size
        {0, 4, 7, false, -1, 0, 4},
        {0, 4, -5, false, -1, 0, 4},
    };
    for (const auto& c : cases) {
        RABuffer b;
        ASSERT_EQ(createRABuffer(&b, 10), 0);
        // Set directly, so that a row's starting offsets do not depend on the moves under test.
        b.read = c.read;
        b.write = c.write;
        int r = c.moves_read ? moveRABufferReadPointer(&b, c.n) : moveRABufferWritePointer(&b, c.n);
        // The row's inputs are printed on failure, since all rows share this line.
        EXPECT_EQ(r, c.ok) << c.read << " " << c.write << " " << c.n;
        EXPECT_EQ(b.read, c.read_after);
        EXPECT_EQ(b.write, c.write_after);
    }
    RABuffer b;
    ASSERT_EQ(createRABuffer(&b, 10), 0);
    ASSERT_EQ(moveRABufferReadPointer(&b, 3), 0);
    // Read is 3 and write still 0: the length is a plain difference and is not clamped to zero.
    EXPECT_EQ(getRABufferReadLen(&b), -3);
}

TEST(RABuffer, MemmoveShiftsUnreadBytesBothWays)
{
    RABuffer b;
    ASSERT_EQ(createRABuffer(&b, 10), 0);
    ASSERT_EQ(writeRABuffer(&b, "abcd", 4), 0);
    ASSERT_EQ(moveRABufferReadPointer(&b, 1), 0);
    ASSERT_EQ(memmoveRABuffer(&b, 3), 0);
    EXPECT_EQ(b.read, 4);
    EXPECT_EQ(b.write, 7);
    EXPECT_EQ(unread(b), "bcd");
    EXPECT_EQ(memmoveRABuffer(&b, 4), -1);   // write + 4 > size
    EXPECT_EQ(memmoveRABuffer(&b, -5), -1);  // read < 5
    // Works only if both refusals left read at 4, which makes -4 the furthest possible shift to
    // the front.
    ASSERT_EQ(memmoveRABuffer(&b, -4), 0);
    EXPECT_EQ(b.read, 0);
    EXPECT_EQ(unread(b), "bcd");
}

TEST(RABuffer, JoinPutsAHeaderInFrontOfThePayload)
{
    RABuffer b;
    ASSERT_EQ(createRABuffer(&b, 200), 0);
    std::string payload(100, 'p'), header(60, 'h');
    ASSERT_EQ(writeRABuffer(&b, payload.data(), 100), 0);
    ASSERT_EQ(joinContentBeforeBABuffer(header.data(), 60, &b), 0);
    EXPECT_EQ(b.read, 0);
    EXPECT_EQ(getRABufferReadLen(&b), 160);
    EXPECT_EQ(unread(b), header + payload);
    EXPECT_EQ(b.data[160], 0);  // the unread text stays NUL-terminated

    // A block that does not fit leaves the buffer as it was.
    std::string big(41, 'x');
    EXPECT_EQ(joinContentBeforeBABuffer(big.data(), 41, &b), -1);
    EXPECT_EQ(unread(b), header + payload);
    // 160 + 40 lands exactly on the size of 200, where 41 would have made 201.
    ASSERT_EQ(joinContentBeforeBABuffer(big.data(), 40, &b), 0);
    EXPECT_EQ(getRABufferReadLen(&b), 200);
}

TEST(RABuffer, JoinOverAPartlyReadBufferKeepsOnlyTheUnread)
{
    RABuffer b;
    ASSERT_EQ(createRABuffer(&b, 32), 0);
    ASSERT_EQ(writeRABuffer(&b, "xxpayload", 9), 0);
    ASSERT_EQ(moveRABufferReadPointer(&b, 2), 0);
    ASSERT_EQ(joinContentBeforeBABuffer("HDR", 3, &b), 0);
    EXPECT_EQ(unread(b), "HDRpayload");
    // The shift by 3 put the payload at offsets 5 to 11, so offset 10 held its second "a" until
    // the join cleared the tail.
    EXPECT_EQ(b.data[b.write], 0);
}

}  // namespace
