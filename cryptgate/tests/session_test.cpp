// The station and tool state machines in one process, against the chip
// emulator: what each state lets through to the terminal, and the steps a
// login cannot skip.
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/chip.h"
#include "cryptgate/links.h"
#include "cryptgate/pkt.h"
#include "cryptgate/session_ops.h"
#include "cryptgate/tests/peers.h"
#include "cryptgate/tests/port_taps.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using peer::bytes;

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A link frame of the terminal's protocol: class 1, may travel in clear.
const bytes kSFrame = {0x68, 0x04, 0x01, 0x00, 0x02, 0x00};

class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        ::setenv("ROUTER_TIME_SCALE", "0.001", 1);
        log_open("ENC");
        nvram_set("syslog_pri_ur", "7");
        enc_iec_cfg();
        enc_chip = {0, 0};
        ASSERT_TRUE(emu.start());
        // The terminal: downlink link 1 on a socket pair.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, term), 0);
        enc_side_clear(&enc_dw);
        enc_dw.mode = 4;
        enc_dw.sess_ops = &enc_dw_sess_ops;
        enc_link& t = enc_dw.links[0];
        t.enabled = 1;
        t.number = 1;
        t.fd = term[0];
        t.ops = &enc_tcp_accept_ops;
        // The station's port keeps what the gateway answers.
        port.session = nullptr;
        port.tx_hook = capture;
        port.close_hook = nullptr;
        ASSERT_EQ(enc_session_alloc(&port), 0);
    }
    void TearDown() override
    {
        enc_session_free(&port);
        enc_dw.links[0].fd = -1;
        enc_side_clear(&enc_dw);
        ::close(term[0]);
        ::close(term[1]);
        ::unsetenv("ROUTER_TIME_SCALE");
    }
    // One frame from the station (obj 0) or a tool (obj 1) on the uplink.
    void send(const bytes& frame)
    {
        static enc_buf rx;
        enc_buf_reset(&rx);
        std::memcpy(rx.data.data(), frame.data(), frame.size());
        rx.write = static_cast<int>(frame.size());
        port.sent.clear();
        enc_sta_rx(&enc_up, &port, &rx);
    }
    void send(uint8_t obj, uint8_t type, const bytes& item, const bytes* iec = nullptr)
    {
        send(peer::sf_frame(obj == 1 ? 2 : 1, obj, peer::sf_payload(type, iec, item)));
    }
    // The single answer: its type and status code (-1 when no status).
    std::pair<int, int> answer() const
    {
        if (port.sent.size() != 1) return {-1, -1};
        auto f = peer::sf_read(port.sent[0]);
        return {f.ok ? f.payload[0] : -1, peer::sf_status(f)};
    }
    bytes reply_item() const
    {
        auto f = peer::sf_read(port.sent.at(0));
        return bytes(f.payload.begin() + 3, f.payload.end());
    }
    int state() const { return port.session->state; }
    bytes terminal_got() { return rtest::drain(term[1]); }

    rtest::PrivateRoot root;
    peer::ChipEmu emu{root};
    TestPort port;
    int term[2] = {-1, -1};
};

// IEC data goes down to the terminal only from an authenticated station;
// in every other state it is refused with 0x9107 under 0x1F.
TEST_F(Sessions, StationDataGoesDownOnlyOnceAuthenticated)
{
    const struct {
        int state;
        bool down;
    } cases[] = {
        {ENC_ST_IDLE, false},   {ENC_ST_R1, false},   {ENC_ST_SIGNED, false}, {ENC_ST_R1_2, false},
        {ENC_ST_TOOL_CERT, false}, {ENC_ST_TOOL, false}, {ENC_ST_AUTH, true},   {ENC_ST_DATA, true},
    };
    for (const auto& c : cases) {
        port.session->state = c.state;
        send(0, 0, {}, &kSFrame);
        if (c.down) {
            EXPECT_TRUE(port.sent.empty()) << c.state;
            EXPECT_EQ(terminal_got(), kSFrame) << c.state;
            EXPECT_EQ(state(), ENC_ST_DATA);
        } else {
            EXPECT_EQ(answer(), std::make_pair(0x1F, 0x9107)) << c.state;
            EXPECT_TRUE(terminal_got().empty()) << c.state;
            // A station frame ends a tool's login; a station's own state stays.
            const bool tool = c.state == ENC_ST_TOOL_CERT || c.state == ENC_ST_TOOL;
            EXPECT_EQ(state(), tool ? ENC_ST_IDLE : c.state) << c.state;
        }
    }
}

// The second handshake: 0x52 carries exactly the 64-byte signature and the
// key index; anything longer or shorter is refused before the chip sees it.
TEST_F(Sessions, StationSignatureItemMustBeExactly65Bytes)
{
    auto mst = peer::ec_generate();
    bytes cert = peer::make_cert(mst, "master 1", mst, "master 1");
    ASSERT_EQ(enc_chip_import_cert(1, cert.data(), static_cast<int>(cert.size())), 0);
    const bytes r1 = {1, 2, 3, 4, 5, 6, 7, 8};
    send(0, 0x50, r1);
    ASSERT_EQ(answer().first, 0x51);
    ASSERT_EQ(state(), ENC_ST_R1_2);
    const bytes reply = reply_item();
    const bytes r2(reply.begin(), reply.begin() + 8);
    const bytes item = cat(peer::sign_rs(mst, cat(r2, r1)), {1});
    for (const bytes& bad : {cat(item, {0}), bytes(item.begin(), item.end() - 1), bytes{}}) {
        emu.clear_commands();
        send(0, 0x52, bad);
        EXPECT_EQ(answer(), std::make_pair(0x53, 0x9090)) << bad.size();
        EXPECT_EQ(state(), ENC_ST_R1_2);
        EXPECT_TRUE(emu.commands().empty()) << bad.size();
    }
    send(0, 0x52, item);
    EXPECT_EQ(answer(), std::make_pair(0x53, 0x9000));
    EXPECT_EQ(state(), ENC_ST_AUTH);
}

// A tool whose certificate checks is not logged in yet: until its signature
// over the gateway's random checks too, it gets nothing but 0x9107.
TEST_F(Sessions, ToolLogsInOnlyWithItsSignature)
{
    auto ca = peer::ec_generate();
    auto tool = peer::ec_generate();
    bytes ca_cert = peer::make_cert(ca, "ca", ca, "ca");
    ASSERT_EQ(enc_chip_import_cert(0, ca_cert.data(), static_cast<int>(ca_cert.size())), 0);
    const bytes tool_cert = peer::make_cert(tool, "tool", ca, "ca");
    const bytes tool_id = {'T', 'O', 'O', 'L', '0', '0', '0', '1'};
    send(1, 0x30, cat(cat({7, 1, 1}, tool_cert), tool_id));
    ASSERT_EQ(answer().first, 0x31);
    const bytes challenge = reply_item();
    ASSERT_EQ(challenge.size(), 8u);
    EXPECT_EQ(state(), ENC_ST_TOOL_CERT);
    for (uint8_t req : {0x34, 0x36, 0x38, 0x3A, 0x42}) {
        send(1, req, {});
        EXPECT_EQ(answer(), std::make_pair(0x1F, 0x9107)) << int(req);
        EXPECT_EQ(state(), ENC_ST_TOOL_CERT);
    }
    send(1, 0x32, peer::sign_rs(ca, challenge));  // signed with the wrong key
    EXPECT_EQ(answer(), std::make_pair(0x33, 0x9090));
    EXPECT_EQ(state(), ENC_ST_TOOL_CERT);
    // The tool connects again and gets a fresh challenge.
    ASSERT_EQ(enc_session_alloc(&port), 0);
    send(1, 0x30, cat(cat({7, 1, 1}, tool_cert), tool_id));
    ASSERT_EQ(answer().first, 0x31);
    const bytes challenge2 = reply_item();
    send(1, 0x32, peer::sign_rs(tool, challenge2));
    EXPECT_EQ(answer(), std::make_pair(0x33, 0x9000));
    EXPECT_EQ(state(), ENC_ST_TOOL);
    send(1, 0x38, {});
    EXPECT_EQ(answer().first, 0x39);
    EXPECT_EQ(reply_item(), (bytes{0x47, 0x4D, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
}

}  // namespace
