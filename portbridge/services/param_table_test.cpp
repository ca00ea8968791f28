// Rows of the IEC-101 parameter table: wire value <-> stored setting, the
// refusals, and the reboot-count arithmetic.
#include "services/param_table.h"

#include "common/platform/modem.h"
#include "services/svc_testkit.h"

#include <cmath>
#include <cstring>
#include <map>

namespace {

using namespace svctest;
using kv = std::map<std::string, std::string>;

// Lowest byte first, built with shifts so that the expected bytes do not depend on the host's byte
// order.
bytes le_float(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24)};
}

// Two entries with the same device id. The first has a dotted host and the second a host name, so
// the same list covers both outcomes of the centre host rows.
const char* kList2 = "2,dev,60,10.0.0.1,9000,1,,,,0;2,dev,60,host.example,9001,1,,,,0;";

// Looks rows up by tag and calls their handlers directly, with the host object and settings
// helpers of the base fixture.
class ParamTable : public ServicesTest {
protected:
    // Gives the answer as hex text, "refused" for a negative result, or "no row" for an unknown
    // tag. An empty string is therefore a successful answer of length zero.
    std::string run(uint16_t tag, int is_set, const bytes& in, uint16_t room = 234)
    {
        // The first row with the tag is used, so the lookup relies on tags being distinct.
        for (const auto& r : param_table) {
            if (r.tag != tag) continue;
            // Larger than the default room of 234; a caller passing its own room must stay within
            // 256.
            uint8_t out[256];
            uint16_t out_len = room;
            // out_len goes in as the room and comes back as the answer's length. For an empty
            // input, in.data() may be null.
            int rc = r.handler(&host, static_cast<uint16_t>(in.size()), in.data(), &out_len, out, is_set);
            if (rc < 0) return "refused";
            // Checked before the answer is turned into text, so a handler that reports more than
            // its room is caught here.
            EXPECT_LE(out_len, room);
            return tohex(bytes(out, out + out_len));
        }
        return "no row";
    }
};

TEST_F(ParamTable, TagsInOrder)
{
    // Written out apart from the table on purpose of comparison: moving, adding or replacing a row
    // makes this test fail until the list is changed too.
    const uint16_t tags[PARAM_ROWS] = {
        0x8183, 0x8184, 0x81CA, 0x800C, 0x800B, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0017, 0x8118,
        0x0007, 0x815C, 0x815D, 0x815E, 0x815F, 0x8160, 0x8162, 0x8161, 0x001E, 0x8006, 0x818A, 0x8013,
        0x0003, 0x0004, 0x8116, 0x8117, 0x9003, 0x819D, 0x8119, 0x0023, 0x8014, 0x8016, 0x8015, 0x8017,
        0x001A, 0x0018, 0x8165, 0x6008, 0x6009, 0x8018, 0x8019, 0x801A, 0x801B, 0x9001, 0x9002};
    // The index is added to the message, so a failure shows the position that differs.
    for (int i = 0; i < PARAM_ROWS; ++i) EXPECT_EQ(param_table[i].tag, tags[i]) << i;
}

TEST_F(ParamTable, RowsBothWays)
{
    // Each case seeds settings, makes one call and compares the answer and then the keys in after.
    // An empty after means that stored settings are not checked. Several sets echo one value and
    // store another: baud2 gets 12 and stores "10", the float row gets 12.9 and stores "12".
    struct {
        const char* name;
        uint16_t tag;
        kv seed;
        int is_set;
        bytes in;
        std::string answer;  // "refused": -1
        kv after;
    } cases[] = {
        {"link state down", 0x8183, {}, 0, {}, "02", {}},
        {"modem ident with NUL", 0x81CA, {}, 0, {}, "00", {}},
        {"wan ip empty", 0x800C, {}, 0, {}, "", {}},
        {"wan ip set", 0x800C, {}, 1, to_bytes("1.2.3.4"), "refused", {}},
        {"const 1", 0x800B, {}, 0, {}, "01 00 00 00", {}},
        {"const 1 set", 0x800B, {}, 1, hex("01 00 00 00"), "refused", {}},
        {"signal set answers", 0x8184, {}, 1, hex("05"), "63", {}},
        {"baud set 7", 0x0011, {{"dtu_baudrate", "6"}}, 1, hex("07 00"), "refused", {{"dtu_baudrate", "6"}}},
        {"baud set 10", 0x0011, {{"dtu_baudrate", "6"}}, 1, hex("0A 00"), "refused", {{"dtu_baudrate", "6"}}},
        {"baud get 11", 0x0011, {{"dtu_baudrate", "11"}}, 0, {}, "refused", {}},
        {"baud2 set 12", 0x815C, {}, 1, hex("0C 00"), "0C 00", {{"dtu_baudrate1", "10"}}},
        {"flow set 2", 0x0007, {}, 1, hex("02"), "02", {{"dtu_flowctrl", "1"}}},
        {"flow set 1", 0x0007, {}, 1, hex("01"), "01", {{"dtu_flowctrl", "3"}}},
        {"check 1024", 0x8118, {}, 0, {}, "00 04", {}},
        {"const 5 set 0", 0x0018, {}, 1, hex("00"), "refused", {}},
        {"const 5 set 5", 0x0018, {}, 1, hex("05"), "05", {}},
        {"dial text NUL", 0x8013, {}, 1, to_bytes(std::string("net\0", 4)), "6E 65 74 00", {{"modem_apn", "net"}}},
        {"redial -5", 0x8116, {}, 1, hex("FB FF"), "FB FF", {{"dtu_cli_redialivl", "-5"}}},
        {"redial get", 0x8116, {{"dtu_cli_redialivl", "30"}}, 0, {}, "1E 00", {}},
        {"server port", 0x9003, {}, 1, to_bytes(std::string("502\0", 4)), "35 30 32 00", {{"dtu_servport", "502"}}},
        {"server port letters", 0x9003, {{"dtu_servport", "1"}}, 1, to_bytes("5x"), "refused", {{"dtu_servport", "1"}}},
        {"hosts get", 0x8119, {{"w1_kponfst", "10.0.0.1"}}, 0, {}, "0A 00 00 01 00 00 00 00", {}},
        {"hosts get zero", 0x8119, {{"w1_kponfst", "10.0.0.1"}, {"w1_kponsec", "0.0.0.0"}}, 0, {}, "", {}},
        {"hosts set 6", 0x8119, {}, 1, hex("01 02 03 04 05 06"), "refused", {{"w1_kponfst", ""}}},
        {"hosts set 4", 0x8119, {{"w1_kponsec", "9.9.9.9"}}, 1, hex("0A 00 00 02"), "0A 00 00 02",
         {{"w1_kponfst", "10.0.0.2"}, {"w1_kponsec", "9.9.9.9"}}},
        {"devid NUL", 0x0023, {{"dtu_clientmode", kList2}}, 1, to_bytes(std::string("D7\0", 3)), "44 37 00",
         {{"dtu_clientmode", "2,D7,60,10.0.0.1,9000,1,,,,0;2,D7,60,host.example,9001,1,,,,0;"}}},
        {"devid get", 0x0023, {{"dtu_clientmode", kList2}}, 0, {}, "64 65 76 00", {}},
        {"devid 17 bytes", 0x0023, {{"dtu_clientmode", kList2}}, 1, to_bytes(std::string(17, 'd')), "refused",
         {{"dtu_clientmode", kList2}}},
        {"centre host comma", 0x8014, {{"dtu_clientmode", kList2}}, 1, to_bytes("1.2.3.4,9"), "refused",
         {{"dtu_clientmode", kList2}}},
        {"centre 1 host", 0x8014, {{"dtu_clientmode", kList2}}, 1, to_bytes("10.9.9.9"), "31 30 2E 39 2E 39 2E 39",
         {{"dtu_clientmode", "2,dev,60,10.9.9.9,9000,1,,,,0;2,dev,60,host.example,9001,1,,,,0;"}}},
        {"centre 2 host name", 0x8016, {{"dtu_clientmode", kList2}}, 0, {}, "", {}},
        {"centre 1 host get", 0x8014, {{"dtu_clientmode", kList2}}, 0, {}, "31 30 2E 30 2E 30 2E 31 00", {}},
        {"centre 2 port", 0x8017, {{"dtu_clientmode", kList2}}, 0, {}, "29 23 00 00", {}},
        {"centre port 65536", 0x8015, {{"dtu_clientmode", kList2}}, 1, hex("00 00 01 00"), "refused",
         {{"dtu_clientmode", kList2}}},
        {"centre port short", 0x8015, {{"dtu_clientmode", kList2}}, 1, hex("50 00"), "refused", {{"dtu_clientmode", kList2}}},
        {"centre 2 on one entry", 0x8017, {{"dtu_clientmode", "2,d,60,1.1.1.1,1,1,,,,0;"}}, 1, hex("50 00 00 00"),
         "50 00 00 00", {{"dtu_clientmode", "2,d,60,1.1.1.1,1,1,,,,0;2,,60,,80,1,,,,0;"}}},
        {"work mode 2/3", 0x001A, {{"dtu_mode", "2"}, {"dtu_servmode", "3"}}, 0, {}, "refused", {}},
        {"work mode set 5", 0x001A, {{"dtu_mode", "2"}, {"dtu_servmode", "5"}, {"dtu_clientmode", kList2}}, 1, hex("05"),
         "refused", {{"dtu_mode", "2"}, {"dtu_servmode", "5"}, {"dtu_clientmode", kList2}}},
        {"longitude 200", 0x6008, {}, 1, to_bytes("200"), "refused", {{"ntrip_long", ""}}},
        {"latitude -45.5", 0x6009, {}, 1, to_bytes("-45.5"), "2D 34 35 2E 35", {{"ntrip_lat", "-45.5"}}},
        {"float 100000", 0x8018, {{"dtu_cli_redialivl", "1"}}, 1, le_float(100000.0f), "refused", {{"dtu_cli_redialivl", "1"}}},
        {"float -1", 0x8019, {{"dtu_cli_redialtm", "1"}}, 1, le_float(-1.0f), "refused", {{"dtu_cli_redialtm", "1"}}},
        {"float NaN", 0x801B, {{"dtu_cli_redialwait", "1"}}, 1, le_float(std::nanf("")), "refused",
         {{"dtu_cli_redialwait", "1"}}},
        {"float 12.9", 0x801B, {}, 1, le_float(12.9f), tohex(le_float(12.9f)), {{"dtu_cli_redialwait", "12"}}},
        {"float get", 0x8018, {{"dtu_cli_redialivl", "30"}}, 0, {}, tohex(le_float(30.0f)), {}},
        {"dmz 1,5", 0x9001, {}, 1, to_bytes("1,5"), "31 2C 35", {{"dmz_enable", "1"}, {"dmz_ipaddr", "5"}}},
        {"dmz 2,5", 0x9001, {}, 1, to_bytes("2,5"), "refused", {{"dmz_enable", ""}}},
        {"dmz 1,300", 0x9001, {}, 1, to_bytes("1,300"), "refused", {{"dmz_enable", ""}}},
        {"dmz no comma", 0x9001, {}, 1, to_bytes("15"), "refused", {{"dmz_enable", ""}}},
        {"dmz long word", 0x9001, {}, 1, to_bytes("1,00000005"), "refused", {{"dmz_enable", ""}}},
        {"dmz word not digits", 0x9001, {}, 1, to_bytes("1,5;rm"), "refused", {{"dmz_ipaddr", ""}}},
        {"dmz get", 0x9001, {{"dmz_enable", "1"}, {"dmz_ipaddr", "20"}}, 0, {}, "31 2C 32 30 00", {}},
        {"lan ip", 0x9002, {}, 1, to_bytes("192.168.2.1"), tohex(to_bytes("192.168.2.1")),
         {{"lan_ipaddr", "192.168.2.1"}}},
        {"lan ip not dotted", 0x9002, {{"lan_ipaddr", "192.168.1.1"}}, 1, to_bytes("192.168.1.x"), "refused",
         {{"lan_ipaddr", "192.168.1.1"}}},
    };
    // The cases run in order on one fixture, so settings written by one would be seen by the next
    // without the clearing below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only these keys are cleared. Others that cases write, such as dtu_baudrate1,
        // dtu_flowctrl and modem_apn, keep their values, so a new case that relies on one being
        // unset needs it added here.
        for (const char* k : {"dtu_baudrate", "dtu_clientmode", "dtu_mode", "dtu_servmode", "dtu_servport", "w1_kponfst", "w1_kponsec",
                              "dtu_cli_redialivl", "dtu_cli_redialtm", "dtu_cli_redialwait", "dmz_enable", "dmz_ipaddr",
                              "ntrip_long", "lan_ipaddr"})
            nvram_unset(k);
        // Put back for each case, for the link state row that expects 02.
        rec.link_state = 2;
        // Must follow the clearing, which would otherwise remove the seeds.
        for (const auto& [k, v] : c.seed) set(k.c_str(), v);
        EXPECT_EQ(run(c.tag, c.is_set, c.in), c.answer);
        // For refused sets this shows that the old value survived; a key that was cleared and not
        // written is expected to read as an empty string.
        for (const auto& [k, v] : c.after) EXPECT_EQ(get(k.c_str()), v) << k;
    }
}

TEST_F(ParamTable, RebootCountBothWays)
{
    // I = 30, T = 3, W = 600: one cycle is 690 s.
    struct {
        // reads_back differs from count only for 0, which gives a timeout of 0 and is reported as
        // 1. Count 3 gives 90 without a wait, while 4 gives 690 + 30 = 720.
        uint32_t count, tmot, reads_back;
    } cases[] = {{1, 30, 1}, {3, 90, 3}, {4, 720, 4}, {6, 780, 6}, {7, 1410, 7}, {0, 0, 1}};
    for (const auto& c : cases) {
        // The timeout is checked against a fixed number as well as read back, so matching errors
        // in both functions would not cancel out unnoticed.
        EXPECT_EQ(param_reboot_tmot(c.count, 30, 3, 600), c.tmot) << c.count;
        EXPECT_EQ(param_reboot_count(c.tmot, 30, 3, 600), c.reads_back) << c.count;
    }
    // Zero interval, times or wait never divide by zero.
    EXPECT_EQ(param_reboot_count(100, 0, 0, 0), 1u);
    // With times at 0 both quotient and rest are 0, so the result is 0 whatever the count.
    EXPECT_EQ(param_reboot_tmot(5, 0, 0, 0), 0u);

    set("dtu_cli_redialivl", "30");
    set("dtu_cli_redialtm", "3");
    set("dtu_cli_redialwait", "600");
    // The same numbers through the row itself; the three settings above have to be stored first,
    // because the handler reads them at the time of the set.
    EXPECT_EQ(run(0x801A, 1, le_float(7.0f)), tohex(le_float(7.0f)));
    // 7 is two full cycles and one attempt: 2 * 690 + 30 = 1410.
    EXPECT_EQ(get("dtu_cli_tmot"), "1410");
    // The log line is compared with its exact wording, so a change to the handler's format string
    // has to be made here too.
    EXPECT_TRUE(logged("Rcv Reboot Cnt = 7, tran to tmout = 1410"));
    // The get works from the stored timeout and the same three settings, and so returns the 7 that
    // was sent.
    EXPECT_EQ(run(0x801A, 0, {}), tohex(le_float(7.0f)));
}

}  // namespace
