// The program: tool modes "init" and "cerrec" against the chip emulator,
// and the run loop with its reboot request.
#include "cryptgate/tests/peers.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using peer::bytes;
using Lines = std::vector<std::string>;

// Fixture that gives each test a fresh private root and chip emulator. tool() runs the program to
// its end, make_cert() supplies input files, and the tests then judge the run by the emulator's
// command list, the root's command list, the files and the log.
class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        ASSERT_TRUE(emu.start());
        // Drops what the start may have recorded, so that the lists compared later hold only the
        // program's own traffic.
        emu.clear_commands();
    }
    // Runs cryptgate with arguments to its end.
    void tool(std::vector<std::string> args)
    {
        rtest::Program p(root, CRYPTGATE_PATH);
        p.args(std::move(args)).env("ROUTER_TIME_SCALE", "0.001");
        // A failed ASSERT returns from this helper only; the calling test still goes on to its own
        // checks.
        ASSERT_TRUE(p.start());
        // Starts at -1 so that a status left unset cannot pass as exit code 0.
        int status = -1;
        ASSERT_TRUE(p.wait_exit(30000, &status));
        EXPECT_EQ(status, 0);
    }
    // A certificate made with the openssl command line, as DER under /etc/cer.
    void make_cert(const std::string& name)
    {
        const std::string dir = root.path("/etc/cer");
        // The && chain makes a failure of any step surface as a nonzero result of system(). The
        // name serves as file stem and subject alike: "ca" gives ca.pem, ca.der and CN=ca.
        const std::string cmd = "mkdir -p " + dir + " && cd " + dir +
                                " && openssl ecparam -name prime256v1 -genkey -noout -out " + name +
                                ".pem 2>/dev/null && openssl req -x509 -new -key " + name + ".pem -subj /CN=" + name +
                                " -days 30 -outform DER -out " + name + ".der 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The chip commands the emulator got, by their first five bytes.
    Lines chip_heads()
    {
        Lines out;
        // Five bytes in spaced hex take 5 * 2 + 4 = 14 characters. Cutting there drops the length
        // and data, so the expected lists do not depend on certificate sizes.
        for (const auto& c : emu.commands()) out.push_back(c.substr(0, 14));
        return out;
    }
    // Must stay declared before emu, which is constructed from it and, by reverse order, destroyed
    // first.
    rtest::PrivateRoot root;
    peer::ChipEmu emu{root};
};

TEST_F(Program, InitPublishesTheChipIdentity)
{
    tool({"init"});
    EXPECT_EQ(rtest::to_bytes(root.read_file("/tmp/gm/chipver")), (bytes{0x47, 0x4D, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
    EXPECT_EQ(rtest::to_bytes(root.read_file("/tmp/gm/keyver")), bytes{0x01});
    const std::string cert = root.read_file("/tmp/gm/stacer.der");
    // Two empty reads would also compare equal below, so a plausible size is required first.
    EXPECT_GT(cert.size(), 100u);
    EXPECT_EQ(root.read_file("/tmp/gm/statstcer.der"), cert);  // the factory stores the same certificate
    // Whole-list equality fixes the order and also shows that pin 25 was pulsed just once.
    EXPECT_EQ(root.commands(), (Lines{"insmod spidev", "insmod spi_bitbang", "insmod spi_gpio", "io_set 25 0", "io_set 25 1"}));
    EXPECT_NE(root.messages().find("Chip V: 47 4d 10 20 30 40 50 60"), std::string::npos);
    EXPECT_NE(root.messages().find("Key V: 01"), std::string::npos);
}

TEST_F(Program, CerrecImportsThePresentCertificatesAndWritesBack)
{
    for (const char* n : {"ca", "mst1", "gw"}) make_cert(n);
    tool({"cerrec"});
    // The fourth byte of an import is the slot: ca goes to 0, mst1 to 1, gw to 5. Slots without a
    // file leave no command. The last three commands are the write-back.
    EXPECT_EQ(chip_heads(), (Lines{"55 80 22 00 00", "55 80 22 01 00", "55 80 22 05 00", "55 00 B0 81 00",
                                   "55 00 B0 81 02", "55 80 24 00 00"}));
    const std::string log = root.messages();
    EXPECT_NE(log.find("cerrec successfully!"), std::string::npos);
    size_t recs = 0;
    for (size_t p = log.find("rec auth ca"); p != std::string::npos; p = log.find("rec auth ca", p + 1)) ++recs;
    EXPECT_EQ(recs, 3u);
    // The chip holds the certificate byte for byte.
    const auto cmds = emu.commands();
    const bytes der = rtest::to_bytes(root.read_file("/etc/cer/mst1.der"));
    bytes want = {0x55, 0x80, 0x22, 0x01, 0x00, static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
    want.insert(want.end(), der.begin(), der.end());
    uint8_t x = 0;
    // The check byte is the complement of the XOR over everything after the leading 0x55. For 80
    // 22 01 the XOR is A3, so the byte would be 5C.
    for (size_t i = 1; i < want.size(); ++i) x ^= want[i];
    want.push_back(static_cast<uint8_t>(~x));
    // Index 1 is the mst1 import, because the ca import comes first.
    EXPECT_EQ(peer::unhex(cmds[1]), want);
}

TEST_F(Program, CerrecWithOnlyTheCaSkipsTheOtherSlots)
{
    make_cert("ca");
    tool({"cerrec"});
    EXPECT_EQ(chip_heads(), (Lines{"55 80 22 00 00", "55 00 B0 81 00", "55 00 B0 81 02", "55 80 24 00 00"}));
}

TEST_F(Program, AFailedImportIsReportedAndTheRestGoesOn)
{
    root.write_file("/etc/cer/ca.der", "not a certificate");
    make_cert("mst2");
    tool({"cerrec"});
    // A retry of the refused import would make this six instead of five.
    EXPECT_EQ(chip_heads().size(), 1u + 1u + 3u);  // the refused import (not retried), one import, write-back
    EXPECT_NE(root.messages().find("upd err"), std::string::npos);
    // The closing success line appears even though one import failed, so on its own it does not
    // prove that all certificates went in.
    EXPECT_NE(root.messages().find("cerrec successfully!"), std::string::npos);
}

TEST_F(Program, UnknownToolWordTouchesNoChip)
{
    // Switched on deliberately: with enc_mode 0 the run loop logs no "ENC try" either, and the
    // test could not tell an ignored word from a disabled gateway.
    root.nvram_set("enc_mode", "1");
    tool({"status"});
    EXPECT_TRUE(emu.commands().empty());
    EXPECT_EQ(root.messages().find("ENC try"), std::string::npos);
}

TEST_F(Program, SwitchedOffGatewayEndsAtOnce)
{
    root.nvram_set("enc_mode", "0");
    tool({});
    EXPECT_TRUE(emu.commands().empty());
    EXPECT_EQ(root.messages().find("ENC try"), std::string::npos);
}

TEST_F(Program, RunsWithoutAnUplinkEndInTheRebootRequest)
{
    root.nvram_set("enc_mode", "1");
    rtest::Program p(root, CRYPTGATE_PATH);
    p.env("ROUTER_TIME_SCALE", "0.001");
    ASSERT_TRUE(p.start());
    // Waits for the reboot event instead of the exit, unlike tool(). The log and commands are read
    // after it, so the last try and the shutdown command must already be there.
    ASSERT_TRUE(root.wait_command("event 1 1 15", 60000));
    const std::string log = root.messages();
    EXPECT_NE(log.find("ENC try 20/20"), std::string::npos);
    EXPECT_EQ(log.find("ENC try 21/20"), std::string::npos);
    EXPECT_NE(log.find("Reboot: ENC Max try"), std::string::npos);
    EXPECT_NE(log.find(": uplink err"), std::string::npos);
    EXPECT_NE(log.find(": Errout"), std::string::npos);
    EXPECT_NE(log.find("offset 104:6"), std::string::npos);
    const auto cmds = root.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "sh -c startservice run_rc_shutdown"), cmds.end());
}

// Uses no fixture, because Program would start an emulator and the chip would answer.
TEST(ProgramWithoutChip, TenFailedChipStartsEndTheRun)
{
    rtest::PrivateRoot root;
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("enc_mode", "1");
    rtest::Program p(root, CRYPTGATE_PATH);
    p.env("ROUTER_TIME_SCALE", "0.001");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(root.wait_log("ENC try 1/20", 60000));
    const std::string log = root.messages();
    EXPECT_NE(log.find(": chip init err"), std::string::npos);
    EXPECT_NE(log.find(": Errout"), std::string::npos);
    // find() gives npos for a missing text, which would satisfy this comparison for "Errout"; the
    // presence checks above rule that out.
    EXPECT_LT(log.find(": chip init err"), log.find(": Errout"));
    EXPECT_EQ(log.find(": uplink err"), std::string::npos);
    size_t resets = 0;
    for (const auto& c : root.commands()) resets += c == "io_set 25 0";
    // A lower bound, since the run loop may already be resetting the chip for its next try when
    // the commands are read.
    EXPECT_GE(resets, 10u);
}

}  // namespace
