// The chip driver against a scripted chip (exact fault sequences) and the
// chip emulator (frames and cryptography).
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/chip.h"
#include "cryptgate/tests/peers.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace {

using peer::bytes;
using peer::hex;

size_t count_of(const std::string& text, const std::string& needle)
{
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

size_t count_commands(const std::vector<std::string>& cmds, const std::string& c)
{
    // Whole lines are compared, so "io_set 25 1" does not count as "io_set 25 0".
    size_t n = 0;
    for (const auto& l : cmds) n += l == c;
    return n;
}

// Common ground for the chip tests: a private root, short waits, and the driver's global enc_chip
// counters set back to zero. Those counters outlive a test within the process, so a failure count
// left by one test would otherwise bring the reset of the next one forward.
class ChipRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        ::setenv("ROUTER_TIME_SCALE", "0.001", 1);
        log_open("ENC");
        nvram_set("syslog_pri_ur", "7");
        enc_chip.failures = 0;
        enc_chip.dump = 0;
    }
    // The environment belongs to the whole process, so the scale must not leak into later tests.
    void TearDown() override { ::unsetenv("ROUTER_TIME_SCALE"); }
    rtest::PrivateRoot root;
};

using ChipXfer = ChipRoot;

const bytes kRandom8 = {1, 2, 3, 4, 5, 6, 7, 8};

// Each case scripts one faulty reply and then a good one. Success after exactly two commands shows
// a single retry, and the failure count stays 0 because it counts commands that failed for good,
// not transfers.
TEST_F(ChipXfer, EachTransportFaultIsLoggedAndRetried)
{
    // The faulty frames are derived from this one, so each differs from a valid reply only where
    // it is altered.
    const bytes good = peer::ScriptedChip::frame(0x9000, kRandom8);
    bytes bad_lrc(good.begin(), good.end() - 1);
    bad_lrc.push_back(static_cast<uint8_t>(good.back() ^ 0xFF));
    bytes wrong_le = good;
    // The LRC is left as it was for length 8 and so no longer matches either; the expected log
    // line is nevertheless the length error.
    wrong_le[4] = 9;  // announces a byte more than it carries
    const struct {
        bytes first;
        const char* line;
    } cases[] = {
        {bad_lrc, ": lrc chk err 22-8"},
        {wrong_le, ": len err 22-16"},
        {bytes{}, ": spi ioctl err"},
    };
    for (const auto& c : cases) {
        // A fresh chip for each case keeps commands() down to the two transfers of that case. An
        // empty scripted reply makes the transfer itself fail.
        peer::ScriptedChip chip(root);
        chip.push(c.first);
        chip.push(good);
        uint8_t r[8];
        ASSERT_EQ(enc_chip_random(r), 0) << c.line;
        EXPECT_EQ(bytes(r, r + 8), kRandom8);
        EXPECT_EQ(chip.commands().size(), 2u);
        EXPECT_NE(root.messages().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(enc_chip.failures, 0);
    }
}

// A status word other than 90 00 is the chip's answer: the command fails
// at once, and a chip that answers is never reset, however often it refuses.
TEST_F(ChipXfer, RefusalFailsAtOnceAndNeverLeadsToAReset)
{
    peer::ScriptedChip chip(root);
    // Seven refusals are one more than the six failed commands in a row that cause a reset, so a
    // refusal wrongly counted as a failure would show up below.
    for (int i = 0; i < 7; ++i) chip.push(peer::ScriptedChip::frame(0x6A82, {}));
    uint8_t v;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(enc_chip_key_version(&v), -1);
    // Seven calls gave seven commands: a refusal is not retried, unlike a transport fault.
    EXPECT_EQ(chip.commands().size(), 7u);
    EXPECT_EQ(count_of(root.messages(), ": chip err sw1/sw2: 6A 82"), 7u);
    EXPECT_EQ(count_commands(root.commands(), "io_set 25 0"), 0u);
    EXPECT_EQ(enc_chip.failures, 0);
    // A refusal also ends a run of transport failures: the chip is there.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(enc_chip_key_version(&v), -1);  // no answers left
    // Five failures are one short of the reset, so the next command decides between a reset and a
    // return to zero.
    EXPECT_EQ(enc_chip.failures, 5);
    chip.push(peer::ScriptedChip::frame(0x6A82, {}));
    EXPECT_EQ(enc_chip_key_version(&v), -1);
    EXPECT_EQ(enc_chip.failures, 0);
    EXPECT_EQ(count_commands(root.commands(), "io_set 25 0"), 0u);
}

// Pins the threshold from both sides: five failures do nothing, a success clears the count, five
// more still do nothing, and only the sixth in a row resets the chip.
TEST_F(ChipXfer, SixthFailedCommandInARowResetsTheChipOnce)
{
    peer::ScriptedChip chip(root);  // answers nothing: every transfer fails
    uint8_t v;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(enc_chip_key_version(&v), -1);
    EXPECT_EQ(count_commands(root.commands(), "io_set 25 0"), 0u);
    // A success in between starts the count again.
    chip.push(peer::ScriptedChip::frame(0x9000, {0x07}));
    EXPECT_EQ(enc_chip_key_version(&v), 0);
    EXPECT_EQ(v, 0x07);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(enc_chip_key_version(&v), -1);
    // Ten commands have failed by now, but only five since the success, so there is still no
    // reset.
    EXPECT_EQ(count_commands(root.commands(), "io_set 25 0"), 0u);
    EXPECT_EQ(enc_chip_key_version(&v), -1);
    // The whole command list is compared, which proves one reset only and its order, 0 before 1.
    EXPECT_EQ(root.commands(), (std::vector<std::string>{"io_set 25 0", "io_set 25 1"}));
    EXPECT_NE(root.messages().find(": enc chip fail reset"), std::string::npos);
    EXPECT_EQ(enc_chip.failures, 0);
}

// The driver first asks for the two length bytes at offset 0 and then for that many bytes from
// offset 2. The cases are a certificate of 3 bytes, an announced length that is refused, and a
// length answer of three bytes instead of two.
TEST_F(ChipXfer, StoredCertificateReadInTwoSteps)
{
    const struct {
        bytes first;
        bytes second;
        int result;
        const char* line;
    } cases[] = {
        {peer::ScriptedChip::frame(0x9000, {0x00, 0x03}), peer::ScriptedChip::frame(0x9000, {0xA, 0xB, 0xC}), 0, ""},
        {peer::ScriptedChip::frame(0x9000, {0x03, 0xF7}), {}, -1, ": rxlen err"},  // 1015
        {peer::ScriptedChip::frame(0x9000, {0x00, 0x03, 0x00}), {}, -1, ": len err"},
    };
    for (const auto& c : cases) {
        peer::ScriptedChip chip(root);
        chip.push(c.first);
        // The failing cases must stop after the first answer, so no second one is scripted for
        // them.
        if (!c.second.empty()) chip.push(c.second);
        uint8_t out[64];
        // In and out: the space in the buffer before the call, the certificate length after it,
        // here 64 and then 3.
        int room = sizeof out;
        EXPECT_EQ(enc_chip_read_file_cert(out, &room), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(bytes(out, out + room), (bytes{0xA, 0xB, 0xC}));
            auto cmds = chip.commands();
            ASSERT_EQ(cmds.size(), 2u);
            // P1 81 names the file, P2 00 the offset, 00 02 the data length, and the data 00 02
            // the count to read. The bytes after 55 XOR to 31, whose complement is the LRC CE.
            EXPECT_EQ(hex(cmds[0]), "55 00 B0 81 00 00 02 00 02 CE");
            // Nine bytes in hex with their spaces take 9 * 3 - 1 = 26 characters, which leaves the
            // LRC out of the comparison.
            EXPECT_EQ(hex(cmds[1]).substr(0, 26), "55 00 B0 81 02 00 02 00 03");
        } else {
            EXPECT_NE(root.messages().find(c.line), std::string::npos) << c.line;
        }
    }
}

// Tries the nearest values outside slots 0 to 6 on both sides. The empty command list shows that
// the slot is checked before anything goes to the chip.
TEST_F(ChipXfer, SlotsBeyondSixAreRefusedWithoutACommand)
{
    peer::ScriptedChip chip(root);
    const uint8_t cert[4] = {1, 2, 3, 4};
    EXPECT_EQ(enc_chip_import_cert(7, cert, 4), -1);
    EXPECT_EQ(enc_chip_import_cert(-1, cert, 4), -1);
    EXPECT_TRUE(chip.commands().empty());
}

class ChipEmulated : public ChipRoot {
protected:
    void SetUp() override
    {
        // The base set-up goes first, since the emulator is started inside the root entered there.
        ChipRoot::SetUp();
        ASSERT_TRUE(emu.start());
    }
    peer::ChipEmu emu{root};
};

// Appends the LRC, the complement of the XOR of all bytes but the leading 55. For 55 00 84 00 08
// 00 00 the XOR is 8C and the LRC 73.
std::string frame_hex(const bytes& head_and_data)
{
    uint8_t x = 0;
    for (size_t i = 1; i < head_and_data.size(); ++i) x ^= head_and_data[i];
    bytes f = head_and_data;
    f.push_back(static_cast<uint8_t>(~x));
    return hex(f);
}

// Compares only what is sent. The results of the calls are ignored, because the emulator refuses
// some of them: the three bytes of data3, for instance, are no certificate.
TEST_F(ChipEmulated, EveryCommandFrameAsSent)
{
    const uint8_t r[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const uint8_t tool_id[8] = {'T', 'O', 'O', 'L', '0', '0', '0', '1'};
    uint8_t out[1100], r2[8], sig[64];
    uint8_t ssig[64];
    std::fill(ssig, ssig + 64, 0xA5);
    int room;
    struct Case {
        std::function<void()> op;
        bytes frame;  // without the LRC
    };
    const bytes data3 = {0xDE, 0xAD, 0xBF};
    // The station parameters are r followed by its complement: 11 becomes EE, 22 becomes DD, and
    // so on.
    bytes sta_params = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77};
    // The 32 bytes of tool parameters are the tool id, r twice, and the complement of r. With
    // three bytes of data the frame length is therefore 35, or 0x23, against 16 + 3 = 0x13 for a
    // station.
    bytes tool_params(tool_id, tool_id + 8);
    tool_params.insert(tool_params.end(), r, r + 8);
    tool_params.insert(tool_params.end(), r, r + 8);
    tool_params.insert(tool_params.end(), sta_params.begin() + 8, sta_params.end());
    auto cat = [](bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    bytes upd(245, 0x5A);
    const std::vector<Case> cases = {
        {[&] { enc_chip_random(out); }, {0x55, 0x00, 0x84, 0x00, 0x08, 0x00, 0x00}},
        {[&] { enc_chip_number(out); }, {0x55, 0x00, 0xB0, 0x99, 0x05, 0x00, 0x02, 0x00, 0x08}},
        {[&] { enc_chip_key_version(out); }, {0x55, 0x80, 0x1A, 0x00, 0x00, 0x00, 0x00}},
        {[&] { room = 2048; enc_chip_export_cert(out, &room); }, {0x55, 0x80, 0x30, 0x01, 0x00, 0x00, 0x00}},
        {[&] { room = 2048; enc_chip_export_pubkey(out, &room); }, {0x55, 0x80, 0x30, 0x00, 0x00, 0x00, 0x00}},
        {[&] { room = 64; enc_chip_sign(data3.data(), 3, out, &room); }, cat({0x55, 0x80, 0x0A, 0x00, 0x80, 0x00, 0x03}, data3)},
        {[&] { enc_chip_sta_auth(r, r2, sig); }, cat({0x55, 0x80, 0x16, 0x00, 0x80, 0x00, 0x08}, bytes(r, r + 8))},
        {[&] { enc_chip_sta_verify(2, ssig); }, cat({0x55, 0x80, 0x18, 0x00, 0x02, 0x00, 0x40}, bytes(ssig, ssig + 64))},
        {[&] { room = 1024; enc_chip_encrypt({false, nullptr, r}, data3.data(), 3, out, &room); },
         cat(cat({0x55, 0x80, 0x26, 0x60, 0x01, 0x00, 0x13}, sta_params), data3)},
        {[&] { room = 1024; enc_chip_decrypt({true, tool_id, r}, data3.data(), 3, out, &room); },
         cat(cat({0x55, 0x80, 0x2C, 0x62, 0x02, 0x00, 0x23}, tool_params), data3)},
        {[&] { enc_chip_verify(3, data3.data(), 3, ssig, 64); },
         cat(cat({0x55, 0x80, 0x08, 0x00, 0x03, 0x00, 0x43}, data3), bytes(ssig, ssig + 64))},
        {[&] { enc_chip_tool_key(data3.data(), 3); }, cat({0x55, 0x80, 0x1C, 0x02, 0x00, 0x00, 0x03}, data3)},
        {[&] { enc_chip_key_update(1, 0x21, upd.data()); }, cat({0x55, 0x80, 0x1C, 0x01, 0x21, 0x00, 0xF5}, upd)},
        {[&] { enc_chip_tool_verify_sign(ssig, 64); }, cat({0x55, 0x80, 0x20, 0x00, 0x00, 0x00, 0x40}, bytes(ssig, ssig + 64))},
        {[&] { enc_chip_tool_verify_cert(data3.data(), 3); }, cat({0x55, 0x80, 0x1E, 0x00, 0x00, 0x00, 0x03}, data3)},
        {[&] { enc_chip_import_cert(6, data3.data(), 3); }, cat({0x55, 0x80, 0x24, 0x00, 0x00, 0x00, 0x03}, data3)},
        {[&] { enc_chip_import_cert(4, data3.data(), 3); }, cat({0x55, 0x80, 0x22, 0x04, 0x00, 0x00, 0x03}, data3)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Without this, front() would return the frame of an earlier case.
        emu.clear_commands();
        cases[i].op();
        auto cmds = emu.commands();
        ASSERT_FALSE(cmds.empty()) << i;
        EXPECT_EQ(cmds.front(), frame_hex(cases[i].frame)) << i;
    }
    // The key update frame is exactly 253 bytes.
    EXPECT_EQ(frame_hex(cases[12].frame).size(), 253u * 3 - 1);
}

TEST_F(ChipEmulated, EncryptionRoundTripsAndMatchesTheSuite)
{
    const uint8_t r[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    const bytes plain = {0x00, 0x06, 0x68, 0x04, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t c[1024], p[1024];
    int cn = sizeof c, pn = sizeof p;
    ASSERT_EQ(enc_chip_encrypt({false, nullptr, r}, plain.data(), static_cast<int>(plain.size()), c, &cn), 0);
    // The 10 plain bytes must come out as whole cipher blocks.
    EXPECT_EQ(cn % 16, 0);
    ASSERT_EQ(enc_chip_decrypt({false, nullptr, r}, c, cn, p, &pn), 0);
    EXPECT_EQ(bytes(p, p + pn), plain);
    // AES-128-CBC under the station key, IV = r and its complement.
    bytes iv(r, r + 8), out;
    for (int i = 0; i < 8; ++i) iv.push_back(static_cast<uint8_t>(~r[i]));
    // Deciphers without the driver. A round trip alone would also pass if the driver used the same
    // wrong parameters in both directions.
    ASSERT_TRUE(peer::aes_cbc(emu.sta_key().data(), iv.data(), bytes(c, c + cn), false, out));
    EXPECT_EQ(out, plain);
}

// The gateway's signature covers R1 then R2, the station's covers R2 then R1, so neither side's
// signature can serve as the other's.
TEST_F(ChipEmulated, StationHandshakeOnlyWithMasterStationKeysAndOnce)
{
    auto mst = peer::ec_generate();
    bytes cert = peer::make_cert(mst, "master 1", mst, "master 1");
    ASSERT_EQ(enc_chip_import_cert(1, cert.data(), static_cast<int>(cert.size())), 0);
    const uint8_t r1[8] = {1, 1, 2, 3, 5, 8, 13, 21};
    uint8_t r2[8], sig[64];
    ASSERT_EQ(enc_chip_sta_auth(r1, r2, sig), 0);
    bytes r1r2(16);
    std::copy(r1, r1 + 8, r1r2.begin());
    std::copy(r2, r2 + 8, r1r2.begin() + 8);
    EXPECT_TRUE(peer::verify_rs(emu.chip_key(), r1r2, sig));
    bytes r2r1(16);
    std::copy(r2, r2 + 8, r2r1.begin());
    std::copy(r1, r1 + 8, r2r1.begin() + 8);
    bytes ssig = peer::sign_rs(mst, r2r1);
    EXPECT_EQ(enc_chip_sta_verify(1, ssig.data()), 0);
    EXPECT_EQ(enc_chip_sta_verify(1, ssig.data()), -1);  // the challenge is spent
    // A new challenge is needed here, or the refusal would merely mean that none is pending. The
    // emulator checks the slot before the signature, so the old ssig does not decide the result.
    ASSERT_EQ(enc_chip_sta_auth(r1, r2, sig), 0);
    EXPECT_EQ(enc_chip_sta_verify(6, ssig.data()), -1);  // the gateway's own slot is no station key
}

}  // namespace
