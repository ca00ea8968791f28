// The gateway end to end on loopback: a master-station double built on the
// emulator's suite, a TCP terminal double, the registration link against a
// UDP double.
#include "cryptgate/tests/peers.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/chip.h"
#include "tests/support/gnss_standin.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using peer::bytes;

// Takes the first operand by value and appends to that copy, so the caller's vector stays
// unchanged and nested calls build frames from left to right.
bytes cat(bytes a, const bytes& b)
{
    for (uint8_t x : b) a.push_back(x);
    return a;
}

// IEC 60870-5-104 frames: 0x0E counts the 14 bytes after it, 16 in all. Type 45 is a single
// command; the cause of transmission is 6 (activation) here and 7 (its confirmation) in kConfirm.
// A changed body needs a matching length byte.
const bytes kCommand = {0x68, 0x0E, 0x02, 0x00, 0x04, 0x00, 45, 0x01, 0x06, 0x00, 0x01, 0x00, 0x01, 0x60, 0x00, 0x00};
const bytes kConfirm = {0x68, 0x0E, 0x04, 0x00, 0x04, 0x00, 45, 0x01, 0x07, 0x00, 0x01, 0x00, 0x01, 0x60, 0x00, 0x00};

// A station speaks over TCP or on a serial port.
bool put(rtest::Conn& c, const bytes& b) { return c.send(b); }
// Together with the overload for Conn this lets the handshake template write to either kind of
// stream; reading needs no such pair, as both offer read_exact.
bool put(rtest::Pty& p, const bytes& b) { return p.write(b); }

// Reads one secure frame from a stream.
template <class Stream>
peer::SfRead read_frame(Stream& c, const uint8_t* key = nullptr, const bytes& iv = {})
{
    bytes head;
    // On a timeout the result is a default SfRead, so callers test ok before they touch the
    // payload.
    if (!c.read_exact(head, 3, 10000)) return {};
    bytes rest;
    // The big-endian length leaves out the second 0xEB, the sum and the end byte, hence the 3
    // extra. A length of 0x0012 means 18 + 3 = 21 more bytes, 24 with the head.
    if (!c.read_exact(rest, static_cast<size_t>((head[1] << 8 | head[2]) + 3), 10000)) return {};
    return peer::sf_read(cat(head, rest), key, iv);
}

// Fixture for the running gateway, with the test acting as master station. SetUp prepares the chip
// and the common settings, each test adds its link settings and calls start(), and handshake()
// must succeed before command_frame() is of use, since both rely on the same r1.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test process itself talks to the chip below, through enc_chip_import_cert, so it
        // enters the root and opens a log before that.
        root.enter();
        log_open("test");
        ASSERT_TRUE(emu.start());
        mst = peer::ec_generate();
        bytes cert = peer::make_cert(mst, "master 1", mst, "master 1");
        // The station's certificate goes into slot 1 before the program starts. handshake() and
        // command_frame() sign with the matching key mst; a different key here would break both.
        ASSERT_EQ(enc_chip_import_cert(1, cert.data(), static_cast<int>(cert.size())), 0);
        // enc_checktime and enc_checkradom are both on, and command_frame() accordingly puts a
        // time item and R1 into its signed part.
        for (auto [k, v] : std::vector<std::pair<const char*, std::string>>{
                 {"syslog_pri_ur", "7"}, {"enc_mode", "1"}, {"enc_checktime", "1"}, {"enc_checkradom", "1"}})
            root.nvram_set(k, v);
    }
    // Kept out of SetUp because the tests first have to write their encup and encdw settings,
    // which must be in place when the program comes up.
    void start()
    {
        prog = std::make_unique<rtest::Program>(root, CRYPTGATE_PATH);
        prog->env("ROUTER_TIME_SCALE", "0.001");
        ASSERT_TRUE(prog->start());
    }
    // Station handshake 0x50/0x52 on a connected stream; the session's R1.
    template <class Stream>
    void handshake(Stream& c)
    {
        ASSERT_TRUE(put(c, peer::sf_frame(1, 0, peer::sf_payload(0x50, nullptr, r1))));
        auto a = read_frame(c);
        ASSERT_TRUE(a.ok);
        // The 76 bytes are the type, two more bytes, the 8 bytes of R2, a 64-byte signature and
        // one closing byte: 3 + 8 + 64 + 1.
        ASSERT_EQ(a.payload.size(), 1u + 2 + 73);
        ASSERT_EQ(a.payload[0], 0x51);
        const bytes r2(a.payload.begin() + 3, a.payload.begin() + 11);
        // The gateway signs R1 followed by R2; the station's answer below signs them in the
        // opposite order, R2 then R1. The trailing 1 is appended after the signature and is not
        // covered by it.
        EXPECT_TRUE(peer::verify_rs(emu.chip_key(), cat(r1, r2), a.payload.data() + 11));
        EXPECT_EQ(a.payload.back(), 6);
        ASSERT_TRUE(put(c, peer::sf_frame(1, 0, peer::sf_payload(0x52, nullptr, cat(peer::sign_rs(mst, cat(r2, r1)), {1})))));
        auto ok = read_frame(c);
        ASSERT_TRUE(ok.ok);
        EXPECT_EQ(ok.payload[0], 0x53);
        EXPECT_EQ(peer::sf_status(ok), 0x9000);
    }
    bytes command_frame()
    {
        bytes signed_part = cat(peer::time_item(), r1);
        // The signature covers the command, the time item and R1, but the items carry only the
        // last two; the command travels in its own place in the payload. Changing any of the three
        // after signing would invalidate the signature.
        bytes items = cat(cat(signed_part, peer::sign_rs(mst, cat(kCommand, signed_part))), {1});
        // The frame is encrypted with the station key and an IV derived from r1, so it fits only a
        // session whose handshake used the same r1.
        return peer::sf_frame(1, 0, peer::sf_payload(7, &kCommand, items), emu.sta_key().data(), peer::station_iv(r1));
    }

    // Declaration order matters: emu is built from root, and prog, declared after both, is
    // destroyed before them.
    rtest::PrivateRoot root;
    peer::ChipEmu emu{root};
    evp_pkey_st_ptr mst;
    std::unique_ptr<rtest::Program> prog;
    // Fixed rather than random, because tests look for its hex form, A1A2 and so on, in the status
    // file.
    bytes r1 = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
};

TEST_F(Gateway, StationCommandReachesTheTerminalAndItsConfirmationComesBack)
{
    rtest::TcpListener terminal;
    // In this mode the gateway listens for the station, so the test picks a free port for it;
    // towards the terminal the gateway is the one that connects.
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "2");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("encdw_mode", "4");
    root.nvram_set("encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";");
    start();
    rtest::Conn term = terminal.accept(20000);
    ASSERT_TRUE(term.valid());
    // Connecting before the listener is up would be refused, so the log line is awaited first.
    ASSERT_TRUE(root.wait_log("Server Listen ANY:" + std::to_string(up), 20000));
    rtest::Conn sta = rtest::tcp_connect(up, 5000);
    ASSERT_TRUE(sta.valid());
    handshake(sta);

    ASSERT_TRUE(sta.send(command_frame()));
    bytes got;
    // The terminal receives the bare 16 bytes: the secure wrapping, time item and signature are
    // gone.
    ASSERT_TRUE(term.read_exact(got, kCommand.size(), 10000));
    EXPECT_EQ(got, kCommand);

    ASSERT_TRUE(term.send(kConfirm));
    auto up_frame = read_frame(sta, emu.sta_key().data(), peer::station_iv(r1));
    ASSERT_TRUE(up_frame.ok);
    EXPECT_EQ(up_frame.flags, 0x08);
    EXPECT_EQ(up_frame.payload[0], 0);  // class 7: type 0, encrypted
    // The data starts at offset 2, after the type and a length byte. Only the 16 bytes of the
    // confirmation are compared; what follows them is left open.
    EXPECT_EQ(bytes(up_frame.payload.begin() + 2, up_frame.payload.begin() + 2 + static_cast<long>(kConfirm.size())),
              kConfirm);

    ASSERT_TRUE(root.wait_file("/tmp/.enc_st", 5000));
    const std::string st = root.read_file("/tmp/.enc_st");
    EXPECT_NE(st.find("U1 TCP our>0.0.0.0:" + std::to_string(up) + " peer>127.0.0.1:"), std::string::npos) << st;
    // A session that has passed its first command shows state 5 followed by its R1 in hex.
    EXPECT_NE(st.find(" 5 A1A2A3A4A5A6A7A8 "), std::string::npos) << st;
    EXPECT_NE(st.find("D1 TCP our>127.0.0.1:"), std::string::npos) << st;
    EXPECT_NE(st.find("peer>127.0.0.1@127.0.0.1:" + std::to_string(terminal.port()) + " \n"), std::string::npos) << st;
}

TEST_F(Gateway, ToolCertificateWorkRefusedBeforeLogin)
{
    rtest::TcpListener terminal;
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "2");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("encdw_mode", "4");
    root.nvram_set("encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";");
    start();
    ASSERT_TRUE(root.wait_log("Server Listen ANY:", 20000));
    // SetUp's own certificate import would otherwise be found by the loop at the end, which
    // forbids that very command.
    emu.clear_commands();
    rtest::Conn tool = rtest::tcp_connect(up, 5000);
    ASSERT_TRUE(tool.valid());
    const struct {
        uint8_t type;
        bytes item;
        int reply_type;
        int status;
    } cases[] = {
        {0x3E, {0, 1, 1, 0x30, 0x00}, 0x1F, 0x9107},  // certificate import
        {0x40, {}, 0x1F, 0x9107},                     // write-back
        {0x46, {1, 2, 3}, 0x47, 0x9092},              // tool key
        {0x32, bytes(64, 1), 0x1F, 0x9107},           // signature before the certificate
    };
    // All requests use one connection, so each refusal must also leave it open for the next. The
    // tool key request is answered with its own type 0x47, the others with the general 0x1F.
    for (const auto& c : cases) {
        ASSERT_TRUE(tool.send(peer::sf_frame(2, 1, peer::sf_payload(c.type, nullptr, c.item))));
        auto a = read_frame(tool);
        ASSERT_TRUE(a.ok) << int(c.type);
        EXPECT_EQ(a.flags >> 6, 1);
        EXPECT_EQ(a.payload[0], c.reply_type) << int(c.type);
        EXPECT_EQ(peer::sf_status(a), c.status) << int(c.type);
    }
    // No import or write-back reached the chip.
    for (const auto& cmd : emu.commands()) {
        // Three bytes in spaced hex are 3 * 2 + 2 = 8 characters, enough to recognise the command
        // whatever its parameters.
        EXPECT_NE(cmd.substr(0, 8), "55 80 22") << cmd;
        EXPECT_NE(cmd.substr(0, 8), "55 80 24") << cmd;
        EXPECT_NE(cmd.substr(0, 8), "55 80 1C") << cmd;
    }
}

TEST_F(Gateway, StationThatNeverReadsDoesNotHoldBackAnother)
{
    rtest::TcpListener terminal;
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "2");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("encdw_mode", "4");
    root.nvram_set("encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";");
    start();
    rtest::Conn term = terminal.accept(20000);
    ASSERT_TRUE(term.valid());
    ASSERT_TRUE(root.wait_log("Server Listen ANY:", 20000));
    // A: a small receive window; it logs in, sends its first command (state
    // 5: terminal data goes up for it, in slot 1) and then never reads.
    int a = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer has to be set before connect, since the TCP window is negotiated there.
    // That is why this socket is made by hand and handed to Conn only once connected.
    int small = 2048;
    ::setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(up));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    rtest::Conn stuck(a);
    handshake(stuck);
    ASSERT_TRUE(stuck.send(command_frame()));
    bytes got;
    // Seeing the command at the terminal proves that the gateway has processed it, so this session
    // is set up before the second station joins.
    ASSERT_TRUE(term.read_exact(got, kCommand.size(), 10000));
    // B logs in and sends its first command too.
    rtest::Conn b = rtest::tcp_connect(up, 5000);
    ASSERT_TRUE(b.valid());
    handshake(b);
    ASSERT_TRUE(b.send(command_frame()));
    ASSERT_TRUE(term.read_exact(got, kCommand.size(), 10000));
    ASSERT_TRUE(root.wait_file("/tmp/.enc_st", 5000));
    ASSERT_TRUE(rtest::poll_until(10000, [&] {
        const std::string st = root.read_file("/tmp/.enc_st");
        size_t n = 0;
        // Both stations use the same r1, so two hits of this text mean that both sessions have
        // reached state 5. The flood must not start earlier, or it might not go up for both.
        for (size_t p = st.find(" 5 A1A2"); p != std::string::npos; p = st.find(" 5 A1A2", p + 1)) ++n;
        return n == 2;
    })) << root.read_file("/tmp/.enc_st");
    // The terminal floods link frames, which go up to both stations.
    bytes s_frames;
    // 4000 frames of 6 bytes make 24,000 bytes; sent ten times, that is 40,000 frames or 240,000
    // bytes, far beyond the small receive buffer of the station that does not read.
    for (int i = 0; i < 4000; ++i) s_frames = cat(s_frames, {0x68, 0x04, 0x01, 0x00, 0x02, 0x00});
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(term.send(s_frames));
    // B still gets its answers: drain what came up, then ask the chip number.
    ASSERT_TRUE(b.send(peer::sf_frame(1, 0, peer::sf_payload(0x54, nullptr, {}))));
    bool answered = false;
    // The answer is queued behind the flood, so the frames before it are read and dropped. The
    // limit of 50,000 leaves room above the 40,000 frames sent and still ends the loop if no
    // answer comes.
    for (int i = 0; i < 50000 && !answered; ++i) {
        auto f = read_frame(b);
        ASSERT_TRUE(f.ok);
        answered = f.payload[0] == 0x55;
    }
    EXPECT_TRUE(answered);
}

// An anonymous client sends frames of random ciphertext, a few a second,
// while a station works: none of them reaches the chip, the chip is never
// reset, the station's commands reach the terminal, and the stranger hears
// nothing but refusals.
TEST_F(Gateway, StrangerWithGarbageCostsTheChipNothingAndHearsNothing)
{
    rtest::TcpListener terminal;
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "2");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("encdw_mode", "4");
    root.nvram_set("encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";");
    start();
    rtest::Conn term = terminal.accept(20000);
    ASSERT_TRUE(term.valid());
    ASSERT_TRUE(root.wait_log("Server Listen ANY:", 20000));
    rtest::Conn stranger = rtest::tcp_connect(up, 5000);
    rtest::Conn sta = rtest::tcp_connect(up, 5000);
    ASSERT_TRUE(stranger.valid() && sta.valid());
    handshake(sta);
    // Cleared after the handshake, so that the count of decipher commands below covers the rounds
    // alone.
    emu.clear_commands();
    auto garbage = [] {
        bytes f = {0xEB, 0x00, 0x12, 0xEB, 0x00, 0x09};  // 16 bytes of "ciphertext"
        f = cat(f, peer::random_bytes(16));
        uint8_t sum = 0;
        // The sum runs modulo 256 from index 4 over the two header bytes and the 16 random ones,
        // 18 bytes as the length 0x12 says. The frame is thus well formed and only its content is
        // noise.
        for (size_t i = 4; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
        return cat(f, {sum, 0xD7});
    };
    const int rounds = 6;
    for (int i = 0; i < rounds; ++i) {
        // The garbage goes out first in each round, so the station's command has to get through
        // with a bad frame already sent.
        ASSERT_TRUE(stranger.send(garbage()));
        ASSERT_TRUE(sta.send(command_frame()));
        bytes got;
        ASSERT_TRUE(term.read_exact(got, kCommand.size(), 10000)) << root.messages();
        EXPECT_EQ(got, kCommand);
        ASSERT_TRUE(term.send(kConfirm));  // goes up to the station only
        auto f = read_frame(sta, emu.sta_key().data(), peer::station_iv(r1));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.payload[0], 0);
    }
    // The stranger got one refusal per frame, nothing else.
    for (int i = 0; i < rounds; ++i) {
        auto f = read_frame(stranger);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.payload[0], 0x1F);
        EXPECT_EQ(peer::sf_status(f), 0x9107);
    }
    // After the six refusals a further 300 ms of silence shows that none of the terminal's
    // confirmations went to this client.
    EXPECT_TRUE(stranger.read_some(300).empty());
    // The chip deciphered only the station's frames and was never reset.
    size_t decrypts = 0;
    for (const auto& c : emu.commands()) decrypts += c.substr(0, 8) == "55 80 2C";
    // One decipher command per station frame, six in all; a garbage frame that reached the chip
    // would raise the count.
    EXPECT_EQ(decrypts, static_cast<size_t>(rounds));
    EXPECT_EQ(root.messages().find("enc chip fail reset"), std::string::npos);
    const auto cmds = root.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "io_set 25 0"), 1);  // the start-up's
}

TEST_F(Gateway, RegistrationLinkCarriesTheHandshake)
{
    rtest::UdpPeer centre;
    rtest::TcpListener terminal;
    root.nvram_set("encup_mode", "1");
    root.nvram_set("encup_netmode", "2");
    root.nvram_set("encup_devid", "AB12C");
    root.nvram_set("encup_hearttime", "60");
    root.nvram_set("encup_link", "127.0.0.1," + std::to_string(centre.port()) + ";");
    root.nvram_set("encdw_mode", "4");
    root.nvram_set("encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";");
    start();
    int gw_port = 0;
    bytes reg = centre.recv(20000, &gw_port);
    // 22 is also the 0x16 in the header: 4 header bytes, the identity padded with zeros to 11, 4
    // bytes not checked here, a 2-byte port and the closing 0x7B.
    ASSERT_EQ(reg.size(), 22u);
    EXPECT_EQ(bytes(reg.begin(), reg.begin() + 15), (bytes{0x7B, 0x01, 0x00, 0x16, 'A', 'B', '1', '2', 'C', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reg[21], 0x7B);
    // The port inside the message is big-endian and must equal the UDP source port: C3 50 would
    // stand for 50000.
    EXPECT_EQ(reg[19] << 8 | reg[20], gw_port);
    const bytes id = {'A', 'B', '1', '2', 'C', 0, 0, 0, 0, 0, 0};
    // Builds a datagram from the centre. The length 0x10 counts only the 16 bytes of the envelope,
    // 4 + 11 + 1, and not the data that follows.
    auto hp = [&](uint8_t type, const bytes& data) { return cat(cat(cat({0x7B, type, 0x00, 0x10}, id), {0x7B}), data); };
    ASSERT_TRUE(centre.send_to(gw_port, hp(0x81, {})));
    ASSERT_TRUE(root.wait_log("Reg Success", 10000));
    // A datagram under another identity is refused; the link stays.
    ASSERT_TRUE(centre.send_to(gw_port, cat(cat({0x7B, 0x89, 0x00, 0x10}, bytes(11, 'Z')), {0x7B})));
    ASSERT_TRUE(root.wait_log("Wrong id want AB12C but ZZZZZZZZZZZ", 10000));
    // Sent on the same link after the refusal; the 0x51 that comes back shows that the link
    // survived it.
    ASSERT_TRUE(centre.send_to(gw_port, hp(0x89, peer::sf_frame(1, 0, peer::sf_payload(0x50, nullptr, r1)))));
    bytes d = centre.recv(20000);
    ASSERT_GT(d.size(), 16u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 16), cat(cat({0x7B, 0x09, 0x00, 0x10}, id), {0x7B}));
    auto a = peer::sf_read(bytes(d.begin() + 16, d.end()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.payload[0], 0x51);
}

// The centre tells the registration link it is unregistered while the
// station's session is in state 5; the terminal's next frame cannot be
// sent: the link and its session are closed (the frame was being built in
// that very session), and the gateway carries on and registers again.
TEST_F(Gateway, UnregisteredLinkClosedWhileItsStationsFrameGoesUp)
{
    rtest::UdpPeer centre;
    rtest::TcpListener terminal;
    root.nvram_set("encup_mode", "1");
    root.nvram_set("encup_netmode", "2");
    root.nvram_set("encup_devid", "AB12C");
    root.nvram_set("encup_hearttime", "60");
    root.nvram_set("encup_link", "127.0.0.1," + std::to_string(centre.port()) + ";");
    root.nvram_set("encdw_mode", "4");
    root.nvram_set("encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";");
    start();
    rtest::Conn term = terminal.accept(20000);
    ASSERT_TRUE(term.valid());
    int gw_port = 0;
    ASSERT_EQ(centre.recv(20000, &gw_port).size(), 22u);
    const bytes id = {'A', 'B', '1', '2', 'C', 0, 0, 0, 0, 0, 0};
    auto hp = [&](uint8_t type, const bytes& data) { return cat(cat(cat({0x7B, type, 0x00, 0x10}, id), {0x7B}), data); };
    // Strips the 16-byte envelope. A datagram with nothing behind it gives a default SfRead, so a
    // registration message of 22 bytes should not be awaited through this helper.
    auto from_centre = [&]() {
        bytes d = centre.recv(20000);
        return d.size() > 16 ? peer::sf_read(bytes(d.begin() + 16, d.end())) : peer::SfRead{};
    };
    ASSERT_TRUE(centre.send_to(gw_port, hp(0x81, {})));
    ASSERT_TRUE(root.wait_log("Reg Success", 10000));
    // The handshake is spelled out here because the fixture's version needs a byte stream, while
    // this link wraps each secure frame in its own datagram.
    ASSERT_TRUE(centre.send_to(gw_port, hp(0x89, peer::sf_frame(1, 0, peer::sf_payload(0x50, nullptr, r1)))));
    auto a = from_centre();
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.payload[0], 0x51);
    const bytes r2(a.payload.begin() + 3, a.payload.begin() + 11);
    ASSERT_TRUE(centre.send_to(
        gw_port, hp(0x89, peer::sf_frame(1, 0, peer::sf_payload(0x52, nullptr, cat(peer::sign_rs(mst, cat(r2, r1)), {1}))))));
    ASSERT_EQ(peer::sf_status(from_centre()), 0x9000);
    ASSERT_TRUE(centre.send_to(gw_port, hp(0x89, command_frame())));
    bytes got;
    // Waiting for the command at the terminal makes sure that the session is in state 5 before the
    // centre withdraws the registration.
    ASSERT_TRUE(term.read_exact(got, kCommand.size(), 10000));
    ASSERT_TRUE(centre.send_to(gw_port, hp(0x83, {})));
    ASSERT_TRUE(root.wait_log("UnReg", 10000));
    // The new registration must stay unanswered: a 0x81 here would make the link usable again, and
    // the terminal's frame would no longer meet an unregistered link.
    ASSERT_EQ(centre.recv(10000).size(), 22u);  // registers again; left unanswered
    ASSERT_TRUE(term.send(kConfirm));
    ASSERT_TRUE(root.wait_log(": netsend pro err", 10000)) << root.messages();
    ASSERT_TRUE(root.wait_log("UP(1)Disconnected", 10000));
    // The gateway lives on: the link connects and registers again.
    EXPECT_EQ(centre.recv(30000).size(), 22u) << root.messages();
    // "ENC try" is logged when a whole run ends, so its absence shows that only the link was
    // restarted.
    EXPECT_EQ(root.messages().find("ENC try"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Gateway, SerialTerminalFramesGoUpWrapped)
{
    rtest::Pty terminal;
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "2");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("encdw_mode", "3");
    root.nvram_set("encdw_link", "6,1,1,1,1");
    root.nvram_set("enc_sertm", "20");
    // The program opens the path named here as its serial port, so the pseudo terminal takes the
    // place of the real device.
    root.nvtmp_set("serial_data", terminal.slave_path());
    start();
    // The link setting 6,1,1,1,1 has to come out as 9600 baud with 8 data bits; the first number
    // is an index, not a speed.
    ASSERT_TRUE(root.wait_log("DW Serial " + terminal.slave_path() + ": 9600/D8/S1/P0/F0", 20000));
    rtest::Conn sta = rtest::tcp_connect(up, 5000);
    ASSERT_TRUE(sta.valid());
    handshake(sta);
    ASSERT_TRUE(sta.send(command_frame()));  // the first data: state 5
    bytes got;
    ASSERT_TRUE(terminal.read_exact(got, kCommand.size(), 10000)) << root.messages();
    EXPECT_EQ(got, kCommand);
    // An FT1.2 fixed frame, split over two writes, goes up once, in clear.
    ASSERT_TRUE(terminal.write(bytes{0x10, 0x49, 0x01}));
    // The second write completes the frame: 4A is the sum 49 + 01 + 00, and 16 ends it. Sent up as
    // two pieces, it would fail the payload comparison below.
    ASSERT_TRUE(terminal.write(bytes{0x00, 0x4A, 0x16}));
    auto f = read_frame(sta);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.flags, 0x00);
    // The payload is type 0, length 6, the six bytes unchanged and two zero bytes. Flags of 0x00
    // go with the clear text, against 0x08 for the encrypted confirmation in the first test.
    EXPECT_EQ(f.payload, (bytes{0x00, 0x06, 0x10, 0x49, 0x01, 0x00, 0x4A, 0x16, 0x00, 0x00}));
    EXPECT_NE(root.read_file("/tmp/.enc_st").find("DS SER 0 "), std::string::npos);
}

}  // namespace

namespace {

// Wraps user data as an FT1.2 variable-length frame: the length twice between two 0x68, then the
// sum modulo 256 over the user data alone, then 0x16. The length is a single byte, so the data may
// not exceed 255 bytes. The 12-byte position request becomes 68 0C 0C 68, the data, C3 16.
bytes frame68(const bytes& ud)
{
    bytes f = {0x68, static_cast<uint8_t>(ud.size()), static_cast<uint8_t>(ud.size()), 0x68};
    uint8_t sum = 0;
    for (uint8_t b : ud) sum = static_cast<uint8_t>(sum + b);
    f = cat(f, ud);
    f.push_back(sum);
    f.push_back(0x16);
    return f;
}

TEST_F(Gateway, SerialTerminalServicesAnswerOnThePort)
{
    rtest::Pty terminal;
    // Supplies the position that the gateway reports later; the two expected coordinates at the
    // end are computed from this text.
    rtest::GnssStandIn gnss(root.path("/tmp/dodtu"), "160523 083015.000 3112.3456 12130.1234 7 9");
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "2");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("encdw_mode", "3");
    root.nvram_set("encdw_link", "6,1,1,1,1");
    root.nvram_set("enc_sertm", "20");
    root.nvram_set("config_velkangps", "1");
    root.nvtmp_set("serial_data", terminal.slave_path());
    start();
    ASSERT_TRUE(root.wait_log("DW Serial ", 20000));
    rtest::Conn sta = rtest::tcp_connect(up, 5000);
    ASSERT_TRUE(sta.valid());
    handshake(sta);
    ASSERT_TRUE(sta.send(command_frame()));
    bytes got;
    ASSERT_TRUE(terminal.read_exact(got, kCommand.size(), 10000)) << root.messages();

    // One chunk: a TAG read of the link state, a position request, and an
    // FT1.2 fixed frame of the terminal.
    const bytes tag_get = {0x55, 0xAA, 0x55, 0xAA, 0x15, 0x00, 0x04, 0x81, 0x83, 0x00, 0x00, 0x7D, 0x0D};
    const bytes gps_ud = {'s', 0x01, 0x00, 0x47, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    const bytes ft12 = {0x10, 0x49, 0x01, 0x00, 0x4A, 0x16};
    // All three messages, 13 + 18 + 6 bytes, go out in one write, so the gateway has to separate
    // them itself.
    ASSERT_TRUE(terminal.write(cat(cat(tag_get, frame68(gps_ud)), ft12)));

    // Answers on the port: the link state 3 with its FCS, the confirm frame,
    // then the position.
    bytes answers;
    // The sizes are the tag answer, the confirm frame and the position frame. The last is 4 header
    // bytes, 0x14 = 20 bytes of data (the 12 of the request echoed plus two floats), the sum and
    // the end byte.
    ASSERT_TRUE(terminal.read_exact(answers, 14 + 6 + 26, 10000)) << root.messages();
    EXPECT_EQ(peer::hex(bytes(answers.begin(), answers.begin() + 14)), "AA 55 AA 55 15 00 05 81 83 00 01 03 1F BF");
    EXPECT_EQ(peer::hex(bytes(answers.begin() + 14, answers.begin() + 20)), "10 00 01 00 01 16");
    const bytes gps(answers.begin() + 20, answers.end());
    EXPECT_EQ(peer::hex(bytes(gps.begin(), gps.begin() + 4)), "68 14 14 68");
    EXPECT_EQ(bytes(gps.begin() + 4, gps.begin() + 16), gps_ud);
    float lon, lat;
    std::memcpy(&lon, gps.data() + 16, 4);
    std::memcpy(&lat, gps.data() + 20, 4);
    EXPECT_FLOAT_EQ(lon, 121.50206f);
    EXPECT_FLOAT_EQ(lat, 31.205759f);

    // The position request was cut out; the terminal's frame goes up wrapped.
    auto f = read_frame(sta);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.payload, cat(cat({0x00, 0x06}, ft12), {0x00, 0x00}));
    // Nothing more may appear on the port; a repeated answer would show up within these 300 ms.
    EXPECT_TRUE(terminal.read_for(300).empty());
}

TEST_F(Gateway, StationOnTheSecondSerialPortThroughTheBridgeThread)
{
    rtest::Pty terminal, station;
    const int up = rtest::free_tcp_port();
    root.nvram_set("encup_mode", "6");
    root.nvram_set("encup_listen", std::to_string(up));
    root.nvram_set("enc_up_baudrate", "9");
    root.nvram_set("encdw_mode", "3");
    root.nvram_set("encdw_link", "6,1,1,1,1");
    root.nvram_set("enc_sertm", "20");  // enc_sertm1 unset: the thread waits 200 ms, never spins
    // The order of the paths decides the roles: the first port is the terminal's, the second the
    // station's. Here the speed index 9 gives 57600 on the station's side.
    root.nvtmp_set("serial_data", terminal.slave_path() + "," + station.slave_path());
    start();
    ASSERT_TRUE(root.wait_log("UP Serial " + station.slave_path() + ": 57600/D8/S1/P0/F0", 20000)) << root.messages();
    handshake(station);
    ASSERT_TRUE(station.write(command_frame()));
    bytes got;
    ASSERT_TRUE(terminal.read_exact(got, kCommand.size(), 10000)) << root.messages();
    EXPECT_EQ(got, kCommand);
    ASSERT_TRUE(terminal.write(kConfirm));
    auto f = read_frame(station, emu.sta_key().data(), peer::station_iv(r1));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(bytes(f.payload.begin() + 2, f.payload.begin() + 2 + static_cast<long>(kConfirm.size())), kConfirm);
    EXPECT_NE(root.read_file("/tmp/.enc_st").find("U1 TCP our>0.0.0.0:" + std::to_string(up) + " peer>127.0.0.1:"),
              std::string::npos);
}

}  // namespace
