// The channel's reading and writing rules over a memory transport: frames
// and their final flags, control frames answered, a payload that does not
// fit, the pending-write rounds and steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloudtunnel/ws_channel.h"
#include "cloudtunnel/ws_memory_io.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

namespace {

using cttest::server_frame;

// Decodes the client's (masked) frames: "<opcode>/<fin>:<payload>" each.
std::vector<std::string> client_frames(const std::string& wire)
{
    std::vector<std::string> out;
    size_t i = 0;
    // A frame needs at least its two fixed header bytes; a shorter tail ends the loop.
    while (i + 2 <= wire.size()) {
        auto b0 = uint8_t(wire[i]), b1 = uint8_t(wire[i + 1]);
        // The low seven bits are the length itself up to 125. 126 means two length bytes follow,
        // most significant first: 0x01 0x2c gives 256 + 44 = 300. 127 means eight follow.
        size_t n = b1 & 0x7f, at = i + 2;
        if (n == 126) {
            n = (size_t(uint8_t(wire[at])) << 8) | uint8_t(wire[at + 1]);
            at += 2;
        } else if (n == 127) {
            n = 0;
            for (int k = 0; k < 8; k++) n = (n << 8) | uint8_t(wire[at + k]);
            at += 8;
        }
        if (!(b1 & 0x80) || at + 4 + n > wire.size()) break;  // unmasked or cut
        std::string p = wire.substr(at + 4, n);
        // at now points to the four mask bytes and the payload starts behind them; XOR with the
        // mask byte at k % 4 restores the text.
        for (size_t k = 0; k < n; k++) p[k] = char(p[k] ^ wire[at + (k % 4)]);
        // A first byte of 0x82 gives opcode 2 and final bit 1, so a binary message "ok" is listed
        // as "2/1:ok".
        out.push_back(std::to_string(b0 & 0x0f) + "/" + std::to_string(b0 >> 7) + ":" + p);
        i = at + 4 + n;
    }
    return out;
}

// Gives each test a fresh channel over io_. TearDown closes it while io_ still exists, since
// closing may send a close frame through it. It also runs when SetUp's assertion failed, where
// closing nullptr only logs.
class WsChannelMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        nvram_set("ali_iot_log_en", "1");
        nvram_set("syslog_pri_ur", "7");
        c_ = cttest::memory_channel(&io_);
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override { closeCloudProxyChannel(c_); }

    rtest::ScopedRoot root_;
    cttest::MemoryIo io_;
    CloudChannel* c_ = nullptr;
};

// Feeds a complete byte stream to the channel and compares three results per case: the read return
// values with their flags, the collected payload, and the frames sent back. The fragments case
// expects 2/0, 2/0, 2/1 and then -2, so messages are not joined by the channel itself.
TEST_F(WsChannelMemory, FramesComeOneByOneWithTheirFinalFlag)
{
    struct Case {
        const char* name;
        std::string wire;
        int32_t buffer;
        std::vector<std::string> reads;  // "<ret>/<fin>" per read, fin -1 when untouched
        std::string collected;           // the buffer's bytes afterwards
        std::vector<std::string> answers;  // what the channel sent back
    } cases[] = {
        {"one binary message", server_frame(1, 2, "hello"), 64, {"5/1", "-2/-1"}, "hello", {}},
        {"text frames count too", server_frame(1, 1, "hi"), 64, {"2/1"}, "hi", {}},
        {"fragments", server_frame(0, 2, "ab") + server_frame(0, 0, "cd") + server_frame(1, 0, "ef"), 64,
         {"2/0", "2/0", "2/1", "-2/-1"}, "abcdef", {}},
        {"empty final fragment ends the message", server_frame(0, 2, "head") + server_frame(1, 0, ""), 64,
         {"4/0", "0/1"}, "head", {}},
        {"ping between fragments is answered", server_frame(0, 2, "ab") + server_frame(1, 9, "p1") +
         server_frame(1, 0, "cd"), 64, {"2/0", "2/1"}, "abcd", {"10/1:p1"}},
        {"pong only", server_frame(1, 10, ""), 64, {"-2/-1"}, "", {}},
        {"payload larger than the buffer, the next frame still comes", server_frame(1, 2, std::string(20, 'x')) +
         server_frame(1, 2, "ok"), 16, {"-1/-1", "2/1"}, "ok", {}},
        {"16-bit length", server_frame(1, 2, std::string(300, 'y')), 400, {"300/1"}, std::string(300, 'y'), {}},
        {"64-bit length", server_frame(1, 2, std::string(70000, 'z')), 70000, {"70000/1"}, std::string(70000, 'z'), {}},
        {"cut frame waits", server_frame(1, 2, "hello").substr(0, 4), 64, {"-2/-1", "-2/-1"}, "", {}},
        {"close frame is answered", server_frame(1, 2, "last") + server_frame(1, 8, std::string("\x03\xe8", 2)), 64,
         {"4/1", "-2/-1"}, "last", {"8/1:\x03\xe8"}},
    };
    for (const auto& k : cases) {
        cttest::MemoryIo io;
        io.in = k.wire;
        CloudChannel* c = cttest::memory_channel(&io);
        RABuffer b;
        ASSERT_EQ(createRABuffer(&b, k.buffer), 0);
        std::vector<std::string> got;
        // The number of expected results sets the number of calls; a trailing -2 in a case proves
        // that the queue is empty.
        for (size_t i = 0; i < k.reads.size(); i++) {
            // No read stores -1 in fin, so finding it afterwards shows that the call left the flag
            // alone, as for -1 and -2 results.
            int fin = -1;
            int r = readCloudProxyChannel(c, &b, &fin);
            got.push_back(std::to_string(r) + "/" + std::to_string(fin));
        }
        // In the oversized case 20 bytes do not fit the 16-byte buffer, giving -1, and the next
        // read still delivers "ok" into the unchanged buffer.
        EXPECT_EQ(got, k.reads) << k.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), size_t(b.write)), k.collected) << k.name;
        // Compared before the channel is closed, because closing an open channel would add a close
        // frame of its own to io.sent.
        EXPECT_EQ(client_frames(io.sent), k.answers) << k.name;
        closeCloudProxyChannel(c);
    }
}

// Covers the different ways ws_channel_pump marks a channel gone: a close frame, a failed receive
// and a protocol error found by wslay. The first protocol case sends 0x83, a final frame with the
// undefined opcode 3.
TEST_F(WsChannelMemory, TheCloudsCloseOrEndOfStreamTakesTheSocketAway)
{
    // The memory transport has no descriptor, so "gone" is what tells.
    struct Case {
        const char* name;
        std::string wire;
        bool eof;
    } cases[] = {
        {"close frame", server_frame(1, 8, ""), false},
        {"end of stream mid-frame", server_frame(1, 2, "hello").substr(0, 3), true},
        {"protocol error: reserved opcode", std::string("\x83\x00", 2), false},
        {"protocol error: continuation without a start", server_frame(1, 0, "x"), false},
    };
    for (const auto& k : cases) {
        cttest::MemoryIo io;
        io.in = k.wire;
        io.eof = k.eof;
        CloudChannel* c = cttest::memory_channel(&io);
        RABuffer b;
        ASSERT_EQ(createRABuffer(&b, 64), 0);
        int fin = 7;
        // The first read does the pumping, so this call both discovers the end and returns -2, as
        // no complete data frame was queued.
        EXPECT_EQ(readCloudProxyChannel(c, &b, &fin), -2) << k.name;
        EXPECT_TRUE(c->gone) << k.name;
        EXPECT_EQ(cloudChannelSocket(c), -1);
        // Refused by the gone check at the top of the write, before anything is framed.
        EXPECT_EQ(writeCloudProxyChannel(c, "x", 1, 3000), -1) << k.name;
        closeCloudProxyChannel(c);
    }
}

TEST_F(WsChannelMemory, WriteTakenAtOnceIsOneMaskedBinaryFrameWithoutWaiting)
{
    std::string msg(1000, 'm');
    EXPECT_EQ(writeCloudProxyChannel(c_, msg.data(), int(msg.size()), 3000), 1000);
    // The first flush empties the queue, so the write returns before reaching its step loop.
    EXPECT_EQ(io_.waits, 0);
    EXPECT_EQ(client_frames(io_.sent), std::vector<std::string>{"2/1:" + msg});
    EXPECT_EQ(cloudChannelPendingWriteBytes(c_), 0);
}

TEST_F(WsChannelMemory, PartialWriteWaitsInStepsOfTheClampedTimeout)
{
    // 100 payload bytes make a 106-byte frame; the transport takes 10 at first.
    struct Case {
        int timeout_ms;
        int open_after_waits;  // -1: never
        int want_ret;
        int want_waits;
    } cases[] = {
        {10, -1, 4, 1},          // below 50: one step
        {3000, -1, 4, 60},
        {20000, -1, 4, 200},     // above 10 s: 200 steps
        {3000, 5, 100, 5},       // taken during the fifth step
    };
    for (const auto& k : cases) {
        cttest::MemoryIo io;
        io.take_limit = 10;
        io.open_after_waits = k.open_after_waits;
        CloudChannel* c = cttest::memory_channel(&io);
        std::string msg(100, 'p');
        // The first flush leaves 96 of 106 bytes, and 100 - 96 gives the 4 returned when nothing
        // more moves. Waits follow from the clamped timeout divided by 50: 10 becomes 50 and gives
        // 1, 3000 gives 60, 20000 becomes 10000 and gives 200.
        EXPECT_EQ(writeCloudProxyChannel(c, msg.data(), 100, k.timeout_ms), k.want_ret) << k.timeout_ms;
        EXPECT_EQ(io.waits, k.want_waits) << k.timeout_ms;
        closeCloudProxyChannel(c);
    }
}

TEST_F(WsChannelMemory, EarlierPendingBytesThatDoNotClearBlockTheNextMessage)
{
    io_.take_limit = 10;
    std::string first(100, '1'), second(50, '2');
    // The 10 ms timeout is raised to 50, so this costs one step and leaves 96 bytes of the first
    // frame behind.
    EXPECT_EQ(writeCloudProxyChannel(c_, first.data(), 100, 10), 4);
    EXPECT_EQ(cloudChannelPendingWriteBytes(c_), 96);
    // Cleared so that the next check counts the waits of the second write alone.
    io_.waits = 0;
    EXPECT_EQ(writeCloudProxyChannel(c_, second.data(), 50, 3000), 0);
    EXPECT_EQ(io_.waits, 3);  // three rounds
    // Once the transport drains, the pending bytes move on without a wait,
    // and the next write goes out behind the first message.
    io_.take_limit = 50;
    // take_limit covers the bytes taken in total: 10 went earlier, so raising it to 50 lets 40
    // more through and 96 - 40 leaves 56.
    EXPECT_EQ(cloudChannelCompletePendingWrite(c_), 56);
    // The largest size_t value, which in effect removes the limit.
    io_.take_limit = ~size_t(0);
    io_.waits = 0;
    // The first round clears the 56 old bytes and leaves the loop before sleeping, so the new
    // message follows with no wait.
    EXPECT_EQ(writeCloudProxyChannel(c_, second.data(), 50, 3000), 50);
    EXPECT_EQ(io_.waits, 0);
    // The second message appears once although it was offered twice, which shows that the refused
    // write had queued nothing.
    EXPECT_EQ(client_frames(io_.sent), (std::vector<std::string>{"2/1:" + first, "2/1:" + second}));
}

TEST_F(WsChannelMemory, NoConnectionAndLogSwitch)
{
    RABuffer b;
    ASSERT_EQ(createRABuffer(&b, 64), 0);
    int fin = 5;
    EXPECT_EQ(readCloudProxyChannel(nullptr, &b, &fin), -2);
    // Without a connection the read returns before touching the flag.
    EXPECT_EQ(fin, 5);
    EXPECT_EQ(writeCloudProxyChannel(nullptr, "x", 1, 3000), -1);
    EXPECT_EQ(cloudChannelCompletePendingWrite(nullptr), -1);
    EXPECT_EQ(cloudChannelSocket(nullptr), -1);
    closeCloudProxyChannel(nullptr);

    // The layer's own lines reach the log only while the switch is on.
    io_.in = server_frame(1, 8, "");
    updateLogSwitch(c_, 0);
    readCloudProxyChannel(c_, &b, &fin);
    // Checked before the second channel exists, since both log to the same place and its line
    // would hide a leak from this one.
    EXPECT_EQ(root_.messages().find("close frame received"), std::string::npos);
    cttest::MemoryIo io2;
    io2.in = server_frame(1, 8, "");
    CloudChannel* c2 = cttest::memory_channel(&io2);
    updateLogSwitch(c2, 1);
    readCloudProxyChannel(c2, &b, &fin);
    closeCloudProxyChannel(c2);
    std::string log = root_.messages();
    // A close frame with an empty payload carries no status code, which wslay reports as 1005.
    EXPECT_NE(log.find("close frame received, status 1005"), std::string::npos) << log;
    // This line and the closing one are logged directly rather than through ws_channel_log, so
    // they do not depend on the channel's switch.
    EXPECT_NE(log.find("not receive full package of websocket! OR receive PONG package from cloud."),
              std::string::npos);
    EXPECT_NE(log.find("close cloud channel!"), std::string::npos);
}

}  // namespace
