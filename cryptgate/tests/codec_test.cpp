// Secure frames through the chip emulator: encrypted and signed frames of
// a master-station double, every refusal's status code, the upgrade check
// and the wrapping of terminal frames.
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/chip.h"
#include "cryptgate/pkt.h"
#include "cryptgate/tests/peers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include "cryptgate/tests/port_taps.h"

namespace {

using peer::bytes;

bytes cat(bytes a, const bytes& b)
{
    for (uint8_t x : b) a.push_back(x);
    return a;
}

// A single command, cause 6, S/E 0 (class 11: application type 7).
const bytes kCommand = {0x68, 0x0E, 0x02, 0x00, 0x04, 0x00, 45, 0x01, 0x06, 0x00, 0x01, 0x00, 0x01, 0x60, 0x00, 0x00};

// Sets up a gateway with the emulated chip, one master station whose certificate is in slot 1, and
// a session that is already authenticated. The frame builders play the station, parse() feeds a
// frame to the gateway, and port.sent collects the answers.
class Station : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        ::setenv("ROUTER_TIME_SCALE", "0.001", 1);
        log_open("ENC");
        nvram_set("syslog_pri_ur", "7");
        nvram_set("enc_checktime", "1");
        nvram_set("enc_checkradom", "1");
        enc_iec_cfg();
        enc_chip = {0, 0};
        enc_upd_result = 0;
        // The emulator has to run before the certificate import below, which is a chip command.
        ASSERT_TRUE(emu.start());
        mst = peer::ec_generate();
        bytes cert = peer::make_cert(mst, "master 1", mst, "master 1");
        ASSERT_EQ(enc_chip_import_cert(1, cert.data(), static_cast<int>(cert.size())), 0);
        session = std::make_unique<enc_session>();
        std::memset(static_cast<void*>(session.get()), 0, sizeof *session);
        enc_buf_reset(&session->frame);
        // One random serves twice: the IV of the frames is made from it, and the items must repeat
        // it to pass the random check.
        r = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
        std::memcpy(session->r, r.data(), 8);
        session->state = ENC_ST_DATA;  // an authenticated station; tests of other states say so
        port.session = session.get();
        port.tx_hook = capture;
        port.close_hook = nullptr;
    }
    void TearDown() override { ::unsetenv("ROUTER_TIME_SCALE"); }

    // Items of type 7 for iec: time, random, signature over both after the
    // IEC frame, key index.
    bytes items7(const bytes& iec, int time_offset = 0, bytes random = {}, evp_pkey_st_ptr key = nullptr)
    {
        if (random.empty()) random = r;
        // The signature covers the IEC frame, time and random in that order, although only the
        // last two travel with the items. Time 6, random 8, signature 64 and key index 1 make 79
        // bytes.
        bytes signed_part = cat(peer::time_item(time_offset), random);
        bytes sig = peer::sign_rs(key ? key : mst, cat(iec, signed_part));
        return cat(cat(signed_part, sig), {0x01});
    }
    bytes encrypted(uint8_t type, const bytes* iec, const bytes& items)
    {
        // The emulator's own station key, so the chip can decipher what the double enciphers.
        bytes key = emu.sta_key();
        return peer::sf_frame(1, 0, peer::sf_payload(type, iec, items), key.data(), peer::station_iv(r));
    }
    // Returns the parser's result: in these tests 0 means the frame was taken and 1 that it was
    // refused. iec_out is filled only on 0.
    int parse(const bytes& in, bytes* iec_out = nullptr)
    {
        static enc_buf rx;
        enc_buf_reset(&rx);
        std::memcpy(rx.data.data(), in.data(), in.size());
        rx.write = static_cast<int>(in.size());
        uint8_t iecbuf[255], itembuf[512];
        enc_iec_ref ref = {iecbuf, 0};
        enc_item it = {itembuf, 0, 512};
        int count = 1, type = -1;
        // Answers to earlier frames are dropped, so status() sees those of this call alone.
        port.sent.clear();
        int res = enc_pkt_parse(&port, session.get(), &type, &rx, &ref, &it, &count);
        if (res == 0 && iec_out) iec_out->assign(iecbuf, iecbuf + ref.len);
        return res;
    }
    // Gives -1 unless exactly one frame was sent, so comparing a status also proves a single
    // answer.
    int status() const { return port.sent.size() == 1 ? peer::sf_status(peer::sf_read(port.sent[0])) : -1; }

    rtest::PrivateRoot root;
    peer::ChipEmu emu{root};
    evp_pkey_st_ptr mst;
    std::unique_ptr<enc_session> session;
    TestPort port;
    bytes r;
};

TEST_F(Station, SignedEncryptedCommandIsAccepted)
{
    bytes iec;
    EXPECT_EQ(parse(encrypted(7, &kCommand, items7(kCommand)), &iec), 0);
    EXPECT_EQ(iec, kCommand);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_NE(root.messages().find("check sign"), std::string::npos);
}

TEST_F(Station, EachRefusalHasItsStatusCode)
{
    auto other = peer::ec_generate();
    bytes short_cipher = encrypted(7, &kCommand, items7(kCommand));
    // The payload of 1 + 1 + 16 + 2 + 79 = 99 bytes is enciphered to 112. Leaving off the 6 header
    // bytes, the last cipher byte and the 2 trailer bytes keeps 111, which is 15 bytes over six
    // whole blocks.
    short_cipher = peer::sf_frame(1, 0, bytes(short_cipher.begin() + 6, short_cipher.end() - 3), nullptr);
    short_cipher[5] |= 0x08;  // claims encryption, 15 bytes of ciphertext
    // The checksum is a sum, so it grows by the same 0x08 as the flag byte. Otherwise the frame
    // would fail on its checksum and never reach the decipher step.
    short_cipher[short_cipher.size() - 2] = static_cast<uint8_t>(short_cipher[short_cipher.size() - 2] + 0x08);
    // Each case spoils one thing. items7 signs whatever time and random it is given, so the time
    // and random cases still carry a valid signature and can only fail on the check they are meant
    // for.
    const struct {
        bytes frame;
        int status;
        const char* line;
    } cases[] = {
        {encrypted(5, &kCommand, items7(kCommand)), 0x9101, ": apptype err: waittype = 05 decrypttype = 07"},
        {encrypted(7, &kCommand, items7(kCommand, 70)), 0x9105, ": time err, now "},
        {encrypted(7, &kCommand, items7(kCommand, 0, bytes(8, 0xAB))), 0x9104, ": RANDOM err"},
        {encrypted(7, &kCommand, items7(kCommand, 0, {}, other)), 0x9102, ": sign err"},
        {encrypted(7, &kCommand, {}), 0x9102, ": sign err"},  // no items at all: no check skipped
        {short_cipher, 0x9103, ": decipher err"},
        {peer::sf_frame(1, 0, peer::sf_payload(7, &kCommand, items7(kCommand))), 0x9106, ": unencrypted, iectype = 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.frame), 1) << c.line;
        EXPECT_EQ(status(), c.status) << c.line;
        EXPECT_NE(root.messages().find(c.line), std::string::npos) << c.line;
    }
}

TEST_F(Station, ReplayChecksSwitchedOffPassAndWarnOnce)
{
    nvram_set("enc_checktime", "0");
    nvram_set("enc_checkradom", "0");
    // The warnings are given once per process, so a test that ran earlier could have used them up.
    enc_pkt_warnings_reset();
    // An hour off and with a foreign random, but correctly signed: only the two switched-off
    // checks could object. The second pass is there to provoke a repeated warning.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(parse(encrypted(7, &kCommand, items7(kCommand, 3600, bytes(8, 1)))), 0);
    const std::string log = root.messages();
    const std::string w = "time check off (enc_checktime)";
    EXPECT_NE(log.find(w), std::string::npos);
    // Searching from one past the first hit must find nothing.
    EXPECT_EQ(log.find(w, log.find(w) + 1), std::string::npos);
    EXPECT_NE(log.find("random check off (enc_checkradom)"), std::string::npos);
}

TEST_F(Station, ClockIsSetOnlyForAnAuthenticatedStation)
{
    // Clock synchronisation, cause 6: 12.000 s, 34 min, 12 h, 18 Dec 2026.
    const bytes clock = {0x68, 0x13, 0x00, 0x00, 0x00, 0x00, 103, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0xE0, 0x2E, 34, 12, 18, 12, 26};
    // Type 0 carries no items and thus no signature, which leaves the session state as the
    // deciding check. The same frame is parsed in both states. E0 2E is 0x2EE0, or 12000 ms, the
    // final 12 of the clock command.
    bytes frame = encrypted(0, &clock, {});
    session->state = ENC_ST_IDLE;
    EXPECT_EQ(parse(frame), 1);
    EXPECT_EQ(status(), 0x9107);
    // Checked before the accepted frame, since the list of commands also keeps what later steps
    // add.
    EXPECT_TRUE(root.commands().empty());
    session->state = ENC_ST_DATA;
    EXPECT_EQ(parse(frame), 0);
    EXPECT_EQ(root.commands(), std::vector<std::string>{"rtc_tm ss 2026 12 18 12 34 12"});
}

// Before its sender has logged in, an encrypted frame costs the chip
// nothing: refused as not allowed in the session's state.
TEST_F(Station, EncryptedFrameBeforeLoginIsRefusedWithoutTheChip)
{
    // Station states before login with the station object, tool states before login with the tool
    // object, and, in the last two, a logged-in state of one side with the object of the other.
    const struct {
        int state;
        uint8_t obj;
    } cases[] = {
        {ENC_ST_IDLE, 0}, {ENC_ST_R1, 0},       {ENC_ST_SIGNED, 0}, {ENC_ST_R1_2, 0},
        {ENC_ST_IDLE, 1}, {ENC_ST_TOOL_CERT, 1}, {ENC_ST_DATA, 1},  {ENC_ST_TOOL, 0},
    };
    bytes key = emu.sta_key();
    for (const auto& c : cases) {
        session->state = c.state;
        emu.clear_commands();
        const bytes f = peer::sf_frame(1, c.obj, peer::sf_payload(7, &kCommand, items7(kCommand)), key.data(),
                                       peer::station_iv(r));
        EXPECT_EQ(parse(f), 1) << c.state;
        EXPECT_EQ(status(), 0x9107) << c.state;
        // An empty command log shows that the state was checked before the decipher command.
        EXPECT_TRUE(emu.commands().empty()) << c.state;
    }
    // The same frame once the station is authenticated: deciphered.
    for (int state : {ENC_ST_AUTH, ENC_ST_DATA}) {
        session->state = state;
        emu.clear_commands();
        EXPECT_EQ(parse(encrypted(7, &kCommand, items7(kCommand))), 0) << state;
        // The counterpart of the empty log above: an accepted frame does reach the chip.
        EXPECT_FALSE(emu.commands().empty());
    }
}

TEST_F(Station, FailedUpgradeSignatureIsReportedAtTheUpgradeEnd)
{
    session->state = ENC_ST_DATA;
    nvram_set("enc_checkradom", "0");
    // Only the S/E byte differs between the two ends of the upgrade: 0x80 for the start, 0 for the
    // end.
    auto upg = [&](uint8_t se) {
        return bytes{0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 211, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, se, 0x00};
    };
    const bytes start = upg(0x80), end = upg(0x00);
    // Upgrade start (class 24, type 1: signature over the frame, key index).
    ASSERT_EQ(parse(encrypted(1, &start, cat(peer::sign_rs(mst, start), {1}))), 0);
    // Upgrade signature frame (type 8) signed over the wrong digest: no answer.
    bytes wrong(16, 0x42);
    // Time and random, then a signature over a 16-byte digest followed by both, then the key
    // index. The digest is not sent, so the gateway must use its own, and 0x42 repeated does not
    // match it.
    bytes t8 = cat(peer::time_item(), r);
    t8 = cat(cat(t8, peer::sign_rs(mst, cat(wrong, t8))), {1});
    EXPECT_EQ(parse(encrypted(8, nullptr, t8)), 1);
    EXPECT_TRUE(port.sent.empty());
    // The failure gets no answer of its own; this global holds it until the upgrade end arrives.
    EXPECT_EQ(enc_upd_result, -1);
    // The upgrade end (class 27, type 0) is answered 0x9102 and still taken.
    EXPECT_EQ(parse(encrypted(0, &end, {})), 0);
    // The end frame reports the stored failure although parse() returned 0, and clears it, so that
    // the next upgrade does not inherit it.
    EXPECT_EQ(status(), 0x9102);
    EXPECT_EQ(enc_upd_result, 0);
}

// The same kind of failing signature frame as above, but sent before login. It must leave the
// result at 0, or the upgrade end of a logged-in station would report a failure that was not its
// own.
TEST_F(Station, UpgradeFailureOfAnUnauthenticatedStationIsNotRecorded)
{
    session->state = ENC_ST_IDLE;
    bytes t8 = cat(peer::time_item(), r);
    t8 = cat(cat(t8, peer::sign_rs(mst, cat(bytes(16, 0), t8))), {1});
    EXPECT_EQ(parse(encrypted(8, nullptr, t8)), 1);
    EXPECT_EQ(enc_upd_result, 0);
}

TEST_F(Station, TerminalCommandGoesUpEncryptedAndSignedByTheChip)
{
    static enc_buf rx;
    enc_buf_reset(&rx);
    std::memcpy(rx.data.data(), kCommand.data(), kCommand.size());
    rx.write = static_cast<int>(kCommand.size());
    // The tap has to be in place before the call, as it catches what the session sends uplink.
    UplinkTap tap(session.get());
    ASSERT_EQ(enc_dev_to_sta(session.get(), &rx), 0);
    const bytes up = tap.read();
    bytes key = emu.sta_key();
    auto f = peer::sf_read(up, key.data(), peer::station_iv(r));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.flags, 0x08);  // from the gateway, encrypted, station object
    const bytes& p = f.payload;
    // Type, IEC length, the 16 bytes of the command, a two-byte item length and 79 bytes of items:
    // 99 in all.
    ASSERT_EQ(p.size(), 1u + 1 + kCommand.size() + 2 + 79);
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(bytes(p.begin() + 2, p.begin() + 2 + static_cast<long>(kCommand.size())), kCommand);
    // The items start at 4 + 16 = 20, behind the type, both length fields and the command.
    const bytes items(p.begin() + 4 + static_cast<long>(kCommand.size()), p.end());
    // Bytes 0 to 5 are the time and 6 to 13 the random, which the session remembers as
    // last_random.
    EXPECT_EQ(bytes(items.begin() + 6, items.begin() + 14), bytes(session->last_random, session->last_random + 8));
    // Signed are the command and the first 14 item bytes; the signature fills bytes 14 to 77, and
    // the last byte names slot 6, the gateway's own certificate.
    EXPECT_TRUE(peer::verify_rs(emu.chip_key(), cat(kCommand, bytes(items.begin(), items.begin() + 14)), items.data() + 14));
    EXPECT_EQ(items.back(), 6);
    // The random it carried is one the station may answer with.
    EXPECT_EQ(enc_check_random(items.data() + 6, session.get()), 0);
}

TEST_F(Station, EncipheredCertificateObjectIsCheckedBeforeImport)
{
    bytes cert = peer::make_cert(peer::ec_generate(), "master 2", mst, "master 1");
    // Builds the object as a station would: a leading byte, the certificate, the time, a signature
    // over all of these by the key in slot 1, the key index, and then the whole enciphered.
    auto object = [&](int offset) {
        bytes o = cat(cat({0x02}, cert), peer::time_item(offset));
        o = cat(cat(o, peer::sign_rs(mst, o)), {1});
        bytes c;
        peer::aes_cbc(emu.sta_key().data(), peer::station_iv(r).data(), o, true, c);
        return c;
    };
    uint8_t out[1024];
    int n = sizeof out;
    bytes good = object(0);
    ASSERT_EQ(enc_cert_decipher_check(session.get(), good.data(), static_cast<int>(good.size()), out, &n), 0);
    // The leading byte comes off the front, and 6 + 64 + 1 = 71 bytes of time, signature and key
    // index off the end.
    EXPECT_EQ(bytes(out + 1, out + n - 71), cert);
    // Signed as correctly as the first object, so only its time, 300 off, can cause the refusal.
    bytes stale = object(300);
    // The first call replaced n with the output length, so the full space is given again.
    n = sizeof out;
    EXPECT_EQ(enc_cert_decipher_check(session.get(), stale.data(), static_cast<int>(stale.size()), out, &n), -1);
}

}  // namespace
