// The real portbridge binary as a Modbus TCP to RTU gateway: libmodbus
// masters on loopback TCP, a libmodbus RTU slave (or a scripted one) on the
// other end of the serial pseudo-terminal.
#include <gtest/gtest.h>

#ifdef ROUTER_HAVE_LIBMODBUS

#include "protocols/mbgw.h"
#include "protocols/mbgw_rtu_slave.h"

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

using rtest::bytes;
using namespace mbgw_rig;

constexpr int kUnit = 17;

bytes with_crc(bytes b)
{
    const uint16_t c = modbus_crc16(b.data(), static_cast<int>(b.size()));
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

bytes mbap(uint16_t tid, const bytes& pdu)
{
    bytes b = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, static_cast<uint8_t>(pdu.size())};
    for (uint8_t x : pdu) b.push_back(x);
    return b;
}

class GatewayBinary : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    rtest::Pty pty;
    rtest::Program prog{root, rtest::binary_path("portbridge")};
    int port = 0;

    void SetUp() override
    {
        port = rtest::free_tcp_port();
        seed_gateway(root, pty.slave_path(), port, 5);
        ASSERT_TRUE(prog.start());
        ASSERT_TRUE(root.wait_log("TCP Server Listen ANY:" + std::to_string(port), 10000)) << root.messages();
    }
    void TearDown() override { prog.stop(); }

    modbus_t* master()
    {
        modbus_t* m = tcp_master(port, kUnit);
        EXPECT_NE(m, nullptr) << modbus_strerror(errno);
        return m;
    }
};

TEST_F(GatewayBinary, EveryFunctionReachesTheSlave)
{
    rtu_slave slave(pty.master(), kUnit);
    modbus_t* m = master();
    ASSERT_NE(m, nullptr);

    uint16_t regs[10];
    ASSERT_EQ(modbus_read_registers(m, 20, 10, regs), 10) << modbus_strerror(errno);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(regs[i], holding_value(20 + i));
    ASSERT_EQ(modbus_read_input_registers(m, 5, 4, regs), 4) << modbus_strerror(errno);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(regs[i], input_value(5 + i));
    uint8_t bits[20];
    ASSERT_EQ(modbus_read_bits(m, 3, 19, bits), 19) << modbus_strerror(errno);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(bits[i], coil_value(3 + i)) << i;
    ASSERT_EQ(modbus_read_input_bits(m, 0, 9, bits), 9) << modbus_strerror(errno);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bits[i], discrete_value(i)) << i;

    // Writes, read back through the gateway.
    ASSERT_EQ(modbus_write_register(m, 40, 0xBEEF), 1) << modbus_strerror(errno);
    const uint16_t many[3] = {1, 2, 0xFFFF};
    ASSERT_EQ(modbus_write_registers(m, 50, 3, many), 3) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(m, 40, 1, regs), 1);
    EXPECT_EQ(regs[0], 0xBEEF);
    ASSERT_EQ(modbus_read_registers(m, 50, 3, regs), 3);
    EXPECT_EQ(regs[0], 1);
    EXPECT_EQ(regs[2], 0xFFFF);

    ASSERT_EQ(modbus_write_bit(m, 1, 1), 1) << modbus_strerror(errno);
    const uint8_t pattern[10] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
    ASSERT_EQ(modbus_write_bits(m, 60, 10, pattern), 10) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_bits(m, 60, 10, bits), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bits[i], pattern[i]) << i;
    ASSERT_EQ(modbus_read_bits(m, 1, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);

    // The slave's exception reaches the master as such.
    errno = 0;
    EXPECT_EQ(modbus_read_registers(m, kTableSize - 2, 5, regs), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
    // And the gateway goes on serving.
    EXPECT_EQ(modbus_read_registers(m, 0, 1, regs), 1);
    modbus_close(m);
    modbus_free(m);
}

TEST_F(GatewayBinary, TwoMastersEachGetTheirOwnAnswers)
{
    rtu_slave slave(pty.master(), kUnit);
    std::array<std::thread, 2> masters;
    std::array<int, 2> good{};
    for (int k = 0; k < 2; ++k) {
        masters[k] = std::thread([&, k] {
            modbus_t* m = tcp_master(port, kUnit);
            if (!m) return;
            for (int i = 0; i < 40; ++i) {
                const int addr = k * 100 + i;  // disjoint per master
                uint16_t regs[4];
                if (modbus_read_registers(m, addr, 4, regs) != 4) continue;
                bool ok = true;
                for (int r = 0; r < 4; ++r) ok = ok && regs[r] == holding_value(addr + r);
                good[k] += ok;
            }
            modbus_close(m);
            modbus_free(m);
        });
    }
    for (auto& t : masters) t.join();
    EXPECT_EQ(good[0], 40);
    EXPECT_EQ(good[1], 40);
}

// A master with several requests in flight: each answer comes under the
// transaction id of the request it answers, in order.
TEST_F(GatewayBinary, PipelinedRequestsAreAnsweredUnderTheirOwnIds)
{
    rtu_slave slave(pty.master(), kUnit);
    rtest::Conn c = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(c.valid());
    bytes burst;
    for (uint16_t t = 0; t < 6; ++t) {
        const uint8_t addr = static_cast<uint8_t>(10 * t);
        const bytes r = mbap(static_cast<uint16_t>(0x7000 + t), {kUnit, 0x03, 0x00, addr, 0x00, 0x02});
        burst.insert(burst.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(c.send(burst));
    for (uint16_t t = 0; t < 6; ++t) {
        bytes got;
        ASSERT_TRUE(c.read_exact(got, 13, 10000)) << "answer " << t;
        const int addr = 10 * t;
        const bytes want = {0x70, static_cast<uint8_t>(t), 0, 0, 0, 7, kUnit, 0x03, 0x04,
                            static_cast<uint8_t>(holding_value(addr) >> 8), static_cast<uint8_t>(holding_value(addr)),
                            static_cast<uint8_t>(holding_value(addr + 1) >> 8),
                            static_cast<uint8_t>(holding_value(addr + 1))};
        EXPECT_EQ(got, want) << "answer " << t;
    }
}

// A slave that does not answer, answers late or answers with a bad CRC: the
// master gets nothing for that request and the next request is served.
TEST_F(GatewayBinary, ScriptedSlaveNoReplyLateReplyBadCrc)
{
    rtest::Conn c = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(c.valid());
    const bytes pdu = {kUnit, 0x03, 0x00, 0x01, 0x00, 0x01};
    const bytes rtu = with_crc(pdu);
    const bytes reply = with_crc({kUnit, 0x03, 0x02, 0x12, 0x34});
    bytes got;

    // No reply: the request expires 3 s after it went out.
    ASSERT_TRUE(c.send(mbap(1, pdu)));
    ASSERT_TRUE(pty.read_exact(got, rtu.size(), 5000));
    EXPECT_EQ(got, rtu);
    ASSERT_TRUE(root.wait_log("First pkt timeout 0", 10000));

    // Late reply: it comes after the request expired and answers nothing.
    ASSERT_TRUE(c.send(mbap(2, pdu)));
    ASSERT_TRUE(pty.read_exact(got, rtu.size(), 5000));
    ASSERT_TRUE(root.wait_log("First pkt timeout 1", 10000));
    ASSERT_TRUE(pty.write(reply));
    ASSERT_TRUE(root.wait_log("No conn req", 5000));

    // Bad CRC: dropped, the request waits on and expires.
    ASSERT_TRUE(c.send(mbap(3, pdu)));
    ASSERT_TRUE(pty.read_exact(got, rtu.size(), 5000));
    bytes bad = reply;
    bad.back() ^= 0xFF;
    ASSERT_TRUE(pty.write(bad));
    ASSERT_TRUE(root.wait_log("crc want", 5000));
    ASSERT_TRUE(root.wait_log("First pkt timeout 2", 10000));
    EXPECT_TRUE(c.read_some(200).empty());

    // A good reply to the next request is answered under its own id.
    ASSERT_TRUE(c.send(mbap(4, pdu)));
    ASSERT_TRUE(pty.read_exact(got, rtu.size(), 5000));
    ASSERT_TRUE(pty.write(reply));
    ASSERT_TRUE(c.read_exact(got, 11, 5000));
    EXPECT_EQ(got, (bytes{0, 4, 0, 0, 0, 5, kUnit, 0x03, 0x02, 0x12, 0x34}));
}

// A whole reply is answered at once, without waiting for the line's
// silence; stray bytes after it, in the same read or later, give the master
// no second answer, and the next request gets its own reply.
TEST_F(GatewayBinary, ReplyFollowedByStrayBytesIsAnsweredOnceAndCorrectly)
{
    rtest::Conn c = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(c.valid());
    const bytes stray = {0x00, 0xFF, kUnit, 0x03};
    bytes got;
    for (int round = 0; round < 2; ++round) {
        const uint8_t v = static_cast<uint8_t>(0x40 + round);
        const bytes pdu = {kUnit, 0x03, 0x00, v, 0x00, 0x01};
        const bytes reply = with_crc({kUnit, 0x03, 0x02, 0x12, v});
        ASSERT_TRUE(c.send(mbap(static_cast<uint16_t>(round + 1), pdu)));
        ASSERT_TRUE(pty.read_exact(got, 8, 5000));
        ASSERT_EQ(got, with_crc(pdu));
        if (round == 0) {
            bytes both = reply;
            both.insert(both.end(), stray.begin(), stray.end());
            ASSERT_TRUE(pty.write(both));  // one read
        } else {
            ASSERT_TRUE(pty.write(reply));
        }
        ASSERT_TRUE(c.read_exact(got, 11, 5000));
        EXPECT_EQ(got, (bytes{0, static_cast<uint8_t>(round + 1), 0, 0, 0, 5, kUnit, 0x03, 0x02, 0x12, v}));
        if (round == 1) {
            ASSERT_TRUE(pty.write(stray));  // after the answer went out
        }
        EXPECT_TRUE(c.read_some(200).empty()) << "one answer only";
    }
    ASSERT_TRUE(root.wait_log("No conn req", 5000)) << "the late stray bytes answered nothing";
}

}  // namespace

#else

TEST(GatewayBinary, NeedsLibmodbus)
{
    GTEST_SKIP() << "built without libmodbus";
}

#endif
