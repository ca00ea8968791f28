// The rows of the TAG table: wire value <-> stored setting, both ways, and
// each refusal leaving the settings as they were.
#include "services/cfg_tags.h"

#include "common/platform/modem.h"
#include "services/svc_testkit.h"

#include <map>

namespace {

using namespace svctest;
using kv = std::map<std::string, std::string>;  // "~key": volatile store

// One handler call with the store before and after it. Keys that start with "~" live in the
// volatile store, the rest in nvram.
struct row_case {
    const char* name;
    uint16_t tag;
    kv seed;
    int is_set;
    const char* in;      // hex
    // An empty string and nullptr differ: "" expects a successful answer of no bytes, nullptr
    // expects -1.
    const char* answer;  // hex; nullptr: refused
    // Only the keys listed are compared. A refused write should list its seeded value again, or ""
    // for a key that must still be unset; otherwise a stray store goes unnoticed.
    kv after;            // settings expected afterwards (also checked unchanged on refusal)
};

// Two well-formed entries of ten fields each. Field 0 is the type, 1 the device id, 3 the host and
// 4 the port. The hosts and ports differ, so a test can see which entry was read or changed.
const char* kList2 = "2,dev,60,10.0.0.1,9000,1,,,,0;2,dev,60,10.0.0.2,9001,1,,,,0;";

// Fixture that calls the handlers straight from the table, without framing: put seeds both stores,
// run finds the row by tag and turns the outcome into text, and read fetches a setting for
// comparison.
class CfgTags : public ServicesTest {
protected:
    void put(const kv& m)
    {
        for (const auto& [k, v] : m) {
            // The "~" marks the store and is not part of the key, so it is skipped before the
            // call; read does the same.
            if (k[0] == '~') nvtmp_set(k.c_str() + 1, v.c_str());
            else nvram_set(k.c_str(), v.c_str());
        }
    }
    std::string read(const std::string& k) { return k[0] == '~' ? nvtmp_safe_get(k.c_str() + 1) : nvram_safe_get(k.c_str()); }
    // Returns the first row with the tag, which identifies one row only because TableShape proves
    // that tags do not repeat.
    const tag_entry* row(uint16_t tag)
    {
        for (const auto& r : cfg_tag_table)
            if (r.tag == tag) return &r;
        return nullptr;
    }
    // Runs the handler with the reply's full room; "" for an empty answer, "refused" for -1.
    std::string run(uint16_t tag, int is_set, const bytes& in, uint16_t room = 1011)
    {
        const tag_entry* r = row(tag);
        // Matches neither a hex answer nor "refused", so a tag missing from the table fails the
        // case instead of crashing it.
        if (!r) return "no row";
        // Larger than the default room of 1011, so a test that passes more than 1024 as room would
        // need a bigger buffer.
        uint8_t out[1024];
        // Carries the room into the handler and the answer's length out of it.
        uint16_t out_len = room;
        int rc = r->handler(&host, static_cast<uint16_t>(in.size()), in.data(), &out_len, out, is_set);
        // After a refusal the length and the buffer mean nothing, so they are not looked at.
        if (rc < 0) return "refused";
        // A handler reports its length twice, as result and through out_len, and the two must
        // agree.
        EXPECT_EQ(rc, out_len);
        EXPECT_LE(out_len, room);
        return tohex(bytes(out, out + out_len));
    }
};

// Guards the layout that other code relies on: the row count, the status rows in front, unique
// tags, and the place where the shorter gateway table ends.
TEST_F(CfgTags, TableShape)
{
    ASSERT_EQ(sizeof cfg_tag_table / sizeof cfg_tag_table[0], 43u);
    for (int i = 0; i < 43; ++i) {
        // The first four rows are status (access 0), the others settings (access 1). A status row
        // added further down fails here.
        EXPECT_EQ(cfg_tag_table[i].access, i < 4 ? 0 : 1) << i;
        EXPECT_EQ(cfg_tag_table[i].type, 0) << i;
        // Compares each row with the ones before it, which covers every pair once.
        for (int j = 0; j < i; ++j) EXPECT_NE(cfg_tag_table[i].tag, cfg_tag_table[j].tag);
    }
    // Index 38 is the 39th row, the last one within CFG_TAG_ROWS_GATEWAY. Inserting a row before
    // it would push this tag out of the gateway's part.
    EXPECT_EQ(cfg_tag_table[38].tag, 0x81E0);  // last row of the gateway's table
}

// Runs the table of cases below, each on its own seed, through reads, accepted writes and
// refusals.
TEST_F(CfgTags, RowsBothWays)
{
    // The dial-up settings take their names from the modem word table, so the test looks them up
    // instead of spelling them out. These are the two words behind tag 0x0002.
    const std::string apn = at_wmstring(0)[32], apn2 = at_wmstring(0)[39];
    // The signal reading sits in the volatile store, hence the "~" in front of the looked-up name.
    const std::string csq = std::string("~") + at_wmstring(0)[11];
    // The compatibility case seeds both signal words, 20 here and 30 in the usual one. The
    // expected 14 is hex for 20, so picking the wrong word would show as 1E.
    const std::string csq_compat = std::string("~") + at_wmstring(0)[10];
    const row_case cases[] = {
        // link state comes from the host
        {"link state", 0x8183, {}, 0, "", "03", {}},
        {"signal 9999", 0x8184, {{csq, "9999"}}, 0, "", "63", {}},
        {"signal empty", 0x8184, {{csq, ""}}, 1, "05", "63", {}},
        {"signal -75", 0x8184, {{csq, "-75"}}, 0, "", "B5", {}},
        {"signal compat word", 0x8184, {{"dtu_compat_mode", "1"}, {csq_compat, "20"}, {csq, "30"}}, 0, "", "14", {}},
        {"wan ip", 0x81A8, {{"~wan_ipaddr", "10.1.2.3"}}, 0, "", "0A 01 02 03", {}},
        {"wan ip empty", 0x81A8, {{"~wan_ipaddr", ""}}, 0, "", "", {}},
        {"wan ip write", 0x81A8, {{"~wan_ipaddr", "10.1.2.3"}}, 1, "01 02 03 04", nullptr, {{"~wan_ipaddr", "10.1.2.3"}}},
        // serial lines
        {"baud 6", 0x0011, {{"dtu_baudrate", "6"}}, 0, "", "00 06", {}},
        {"baud 7", 0x0011, {{"dtu_baudrate", "7"}}, 0, "", "00 08", {}},
        {"baud 10", 0x0011, {{"dtu_baudrate", "10"}}, 0, "", "00 0C", {}},
        {"baud 3", 0x0011, {{"dtu_baudrate", "3"}}, 0, "", nullptr, {}},
        {"baud none", 0x0011, {}, 0, "", nullptr, {}},
        {"baud write 7", 0x0011, {{"dtu_baudrate", "6"}}, 1, "00 07", nullptr, {{"dtu_baudrate", "6"}}},
        {"baud write 12", 0x0011, {{"dtu_baudrate", "6"}}, 1, "00 0C", "00 0C", {{"dtu_baudrate", "10"}}},
        {"baud write short", 0x0011, {{"dtu_baudrate", "6"}}, 1, "0C", nullptr, {{"dtu_baudrate", "6"}}},
        {"baud2 write 9", 0x815C, {}, 1, "00 09", "00 09", {{"dtu_baudrate1", "8"}}},
        {"databits write 8", 0x0012, {}, 1, "08", "08", {{"dtu_databit", "1"}}},
        {"databits read 1", 0x0012, {{"dtu_databit", "1"}}, 0, "", "08", {}},
        {"databits write 4", 0x0012, {{"dtu_databit", "2"}}, 1, "04", nullptr, {{"dtu_databit", "2"}}},
        {"stopbits2 write 2", 0x815E, {}, 1, "02", "02", {{"dtu_stopbit1", "2"}}},
        {"stopbits write 1", 0x0013, {{"dtu_stopbit", "1"}}, 1, "01", nullptr, {{"dtu_stopbit", "1"}}},
        {"parity write 2", 0x0014, {}, 1, "02", "02", {{"dtu_parity", "3"}}},
        {"parity2 read 2", 0x815F, {{"dtu_parity1", "2"}}, 0, "", "01", {}},
        {"flow write 1", 0x0007, {}, 1, "01", "01", {{"dtu_flowctrl", "3"}}},
        {"flow write 5", 0x0007, {}, 1, "05", "05", {{"dtu_flowctrl", "1"}}},
        {"flow read 2", 0x0007, {{"dtu_flowctrl", "2"}}, 0, "", "01", {}},
        {"flow read 4", 0x0007, {{"dtu_flowctrl", "4"}}, 0, "", nullptr, {}},
        // checked, not stored
        {"1..100 read", 0x0015, {}, 0, "", "00 01", {}},
        {"1..100 write 100", 0x8160, {}, 1, "00 64", "00 64", {}},
        {"1..100 write 101", 0x0015, {}, 1, "00 65", nullptr, {}},
        {"1..100 write -1", 0x0015, {}, 1, "FF FF", nullptr, {}},
        {"10..1024 read", 0x8118, {}, 0, "", "04 00", {}},
        {"10..1024 write 9", 0x8161, {}, 1, "00 09", nullptr, {}},
        {"echo byte read", 0x0017, {}, 0, "", "FF", {}},
        {"echo byte write", 0x8162, {}, 1, "5A 01", "5A", {}},
        {"zero write 0", 0x001E, {}, 1, "00", "00", {}},
        {"zero write 1", 0x818A, {}, 1, "01", nullptr, {}},
        {"const 5 read", 0x0018, {}, 0, "", "05", {}},
        {"const 5 write 3", 0x0018, {}, 1, "03", "03", {}},
        {"const 5 write 0", 0x0018, {}, 1, "00", nullptr, {}},
        {"const 5 write 6", 0x0018, {}, 1, "06", nullptr, {}},
        {"const 8 read", 0x8165, {}, 0, "", "08", {}},
        {"const 8 write empty", 0x8165, {}, 1, "", nullptr, {}},
        // dial-up texts
        {"apn write", 0x0002, {}, 1, "69 6E 74", "69 6E 74", {{apn, "int"}, {apn2, "int"}}},
        {"apn read", 0x0002, {{apn, "cmnet"}}, 0, "", "63 6D 6E 65 74", {}},
        // redial timing
        {"interval -1", 0x8116, {}, 1, "FF FF", "FF FF", {{"dtu_cli_redialivl", "-1"}}},
        {"interval 3601", 0x8116, {{"dtu_cli_redialivl", "30"}}, 1, "0E 11", nullptr, {{"dtu_cli_redialivl", "30"}}},
        {"interval read", 0x8116, {{"dtu_cli_redialivl", "3600"}}, 0, "", "0E 10", {}},
        {"times 0", 0x8117, {{"dtu_cli_redialtm", "3"}}, 1, "00", nullptr, {{"dtu_cli_redialtm", "3"}}},
        {"times 10", 0x8117, {}, 1, "0A", "0A", {{"dtu_cli_redialtm", "10"}}},
        {"times b any", 0x8503, {}, 1, "FF", "FF", {{"dtu_cli_redialtm", "255"}}},
        {"wait any", 0x8502, {}, 1, "80 00", "80 00", {{"dtu_cli_redialwait", "-32768"}}},
        {"total", 0x8504, {{"dtu_cli_tmot", "99"}}, 1, "05", "05", {{"dtu_cli_redialtotaltm", "5"}, {"dtu_cli_tmot", "0"}}},
        {"block write", 0x81E0, {}, 1, "00000003 0000001E 00000258 00000000", "00 00 00 03 00 00 00 1E 00 00 02 58 00 00 00 00",
         {{"dtu_cli_redialtm", "3"}, {"dtu_cli_redialivl", "30"}, {"dtu_cli_redialwait", "600"}, {"dtu_cli_tmot", "0"}}},
        {"block negative", 0x81E0, {{"dtu_cli_redialtm", "1"}}, 1, "00000003 0000001E FFFFFFFF 00000000", nullptr,
         {{"dtu_cli_redialtm", "1"}, {"dtu_cli_redialivl", ""}, {"dtu_cli_redialwait", ""}}},
        {"block 15 bytes", 0x81E0, {}, 1, "00000003 0000001E 00000258 000000", nullptr, {{"dtu_cli_redialtm", ""}}},
        {"block read", 0x81E0, {{"dtu_cli_redialtm", "2"}, {"dtu_cli_tmot", "1410"}}, 0, "",
         "00 00 00 02 00 00 00 00 00 00 00 00 00 00 05 82", {}},
        // server port: decimal digits 1..65535, stored as received
        {"port 8080", 0x8018, {}, 1, "38 30 38 30", "38 30 38 30", {{"dtu_servport", "8080"}}},
        {"port 00080", 0x8018, {}, 1, "30 30 30 38 30", "30 30 30 38 30", {{"dtu_servport", "00080"}}},
        {"port 65536", 0x8018, {{"dtu_servport", "1"}}, 1, "36 35 35 33 36", nullptr, {{"dtu_servport", "1"}}},
        {"port 0", 0x8018, {{"dtu_servport", "1"}}, 1, "30", nullptr, {{"dtu_servport", "1"}}},
        {"port 80a", 0x8018, {{"dtu_servport", "1"}}, 1, "38 30 61", nullptr, {{"dtu_servport", "1"}}},
        {"port read", 0x8018, {{"dtu_servport", "502"}}, 0, "", "35 30 32", {}},
        // keep-online
        {"kponm write 2", 0x819D, {}, 1, "02", "02", {{"w1_kponm", "6"}}},
        {"kponm write 5", 0x819D, {{"w1_kponm", "1"}}, 1, "05", nullptr, {{"w1_kponm", "1"}}},
        {"kponm read 7", 0x819D, {{"w1_kponm", "7"}}, 0, "", "04", {}},
        {"kponm read 3", 0x819D, {{"w1_kponm", "3"}}, 0, "", nullptr, {}},
        {"hosts write 4", 0x8119, {{"w1_kponsec", "9.9.9.9"}}, 1, "01 02 03 04", "01 02 03 04",
         {{"w1_kponfst", "1.2.3.4"}, {"w1_kponsec", "9.9.9.9"}}},
        {"hosts write 8", 0x8119, {}, 1, "01 02 03 04 05 06 07 08", "01 02 03 04 05 06 07 08",
         {{"w1_kponfst", "1.2.3.4"}, {"w1_kponsec", "5.6.7.8"}}},
        {"hosts write 6", 0x8119, {}, 1, "01 02 03 04 05 06", nullptr, {{"w1_kponfst", ""}}},
        {"hosts read", 0x8119, {{"w1_kponfst", "1.2.3.4"}, {"w1_kponsec", "5.6.7.8"}}, 0, "", "04 03 02 01 08 07 06 05", {}},
        {"hosts read zero", 0x8119, {{"w1_kponfst", "1.2.3.4"}, {"w1_kponsec", "0.0.0.0"}}, 0, "", "", {}},
        {"hosts read name", 0x8119, {{"w1_kponfst", "1.2.3.4"}, {"w1_kponsec", "probe.example"}}, 0, "",
         "04 03 02 01 00 00 00 00", {}},
        // client list
        {"devid write", 0x0023, {{"dtu_clientmode", kList2}}, 1, "41 42", "41 42",
         {{"dtu_clientmode", "2,AB,60,10.0.0.1,9000,1,,,,0;2,AB,60,10.0.0.2,9001,1,,,,0;"}}},
        {"devid comma", 0x0023, {{"dtu_clientmode", kList2}}, 1, "41 2C 42", nullptr, {{"dtu_clientmode", kList2}}},
        {"devid semicolon", 0x0023, {{"dtu_clientmode", kList2}}, 1, "41 3B", nullptr, {{"dtu_clientmode", kList2}}},
        {"devid control", 0x0023, {{"dtu_clientmode", kList2}}, 1, "41 0A", nullptr, {{"dtu_clientmode", kList2}}},
        {"devid read", 0x0023, {{"dtu_clientmode", kList2}}, 0, "", "64 65 76", {}},
        {"centre 1 write", 0x0019, {{"dtu_clientmode", kList2}}, 1, "C0 A8 01 02 1F 90", "C0 A8 01 02 1F 90",
         {{"dtu_clientmode", "2,dev,60,192.168.1.2,8080,1,,,,0;2,dev,60,10.0.0.2,9001,1,,,,0;"}}},
        {"centre 1 write short", 0x0019, {{"dtu_clientmode", kList2}}, 1, "C0 A8 01 02 1F", nullptr,
         {{"dtu_clientmode", kList2}}},
        {"centre 2 read", 0x800D, {{"dtu_clientmode", kList2}}, 0, "", "02 00 00 0A 23 29", {}},
        {"centre 2 read compat", 0x800D, {{"dtu_clientmode", kList2}, {"dtu_compat_mode", "1"}}, 0, "",
         "0A 00 00 02 23 29", {}},
        {"centre 1 host name", 0x0019, {{"dtu_clientmode", "2,d,60,centre.example,9000,1,,,,0;2,d,60,,,1,,,,0;"}}, 0, "",
         "", {}},
        {"centre 1 malformed head", 0x0019, {{"dtu_clientmode", "2,x,60,1.1.1.1,1;" + std::string(kList2)}}, 1,
         "C0 A8 01 02 1F 90", "C0 A8 01 02 1F 90",
         {{"dtu_clientmode", "2,x,60,192.168.1.2,8080;" + std::string(kList2)}}},
        {"centre 1 read skips malformed", 0x0019, {{"dtu_clientmode", "2,x,60,1.1.1.1,1;" + std::string(kList2)}}, 0,
         "", "01 00 00 0A 23 28", {}},
        {"work mode server", 0x001A, {{"dtu_mode", "2"}, {"dtu_servmode", "5"}}, 0, "", "07", {}},
        {"work mode server 7", 0x001A, {{"dtu_mode", "2"}, {"dtu_servmode", "7"}}, 0, "", nullptr, {}},
        {"work mode write 3", 0x001A, {{"dtu_mode", "2"}, {"dtu_clientmode", kList2}}, 1, "03", "03",
         {{"dtu_mode", "1"}, {"dtu_clientmode", "9,dev,60,10.0.0.1,9000,1,,,,0;9,dev,60,10.0.0.2,9001,1,,,,0;"}}},
        {"work mode write 7", 0x001A, {{"dtu_mode", "1"}}, 1, "07", "07", {{"dtu_mode", "2"}, {"dtu_servmode", "5"}}},
        {"work mode write 2", 0x001A, {{"dtu_mode", "1"}, {"dtu_clientmode", kList2}}, 1, "02", nullptr,
         {{"dtu_mode", "1"}, {"dtu_clientmode", kList2}}},
        {"work mode write 5", 0x001A, {{"dtu_mode", "2"}, {"dtu_servmode", "5"}, {"dtu_clientmode", kList2}}, 1, "05",
         nullptr, {{"dtu_mode", "2"}, {"dtu_servmode", "5"}, {"dtu_clientmode", kList2}}},
        {"work mode read client", 0x001A, {{"dtu_mode", "1"}, {"dtu_clientmode", kList2}}, 0, "", "01", {}},
        {"work mode read other", 0x001A, {{"dtu_mode", "3"}}, 0, "", nullptr, {}},
        // reference position
        {"longitude 200", 0x6008, {{"ntrip_long", "1"}}, 1, "32 30 30", nullptr, {{"ntrip_long", "1"}}},
        {"longitude abc", 0x6008, {}, 1, "61 62 63", "61 62 63", {{"ntrip_long", "abc"}}},
        {"longitude nan", 0x6008, {{"ntrip_long", "1"}}, 1, "6E 61 6E", nullptr, {{"ntrip_long", "1"}}},
        {"latitude -45.5", 0x6009, {}, 1, "2D 34 35 2E 35", "2D 34 35 2E 35", {{"ntrip_lat", "-45.5"}}},
        {"latitude 91", 0x6009, {}, 1, "39 31", nullptr, {{"ntrip_lat", ""}}},
        // Wi-Fi
        {"wifi off", 0x0101, {}, 1, "00", "00", {{"wl0_net_mode", "disabled"}}},
        {"wifi on", 0x0101, {}, 1, "07", "07", {{"wl0_net_mode", "mixed"}}},
        {"wifi read", 0x0101, {{"wl0_net_mode", "disabled"}}, 0, "", "00", {}},
    };
    // One loop serves all cases, so a new row needs only a line in the array above.
    for (const auto& c : cases) {
        // Puts the case name into each failure message; without it a failure would not say which
        // entry it came from.
        SCOPED_TRACE(c.name);
        // A fresh store per case.
        for (const char* k : {"dtu_baudrate", "dtu_databit", "dtu_stopbit1", "dtu_flowctrl", "dtu_cli_redialivl",
                              "dtu_cli_redialtm", "dtu_cli_redialwait", "dtu_cli_tmot", "dtu_servport", "w1_kponm",
                              "w1_kponfst", "w1_kponsec", "dtu_clientmode", "dtu_mode", "dtu_servmode",
                              "dtu_compat_mode", "ntrip_long", "ntrip_lat"})
            nvram_unset(k);
        // Seeds after the clearing, or the seed would be lost. Volatile keys and nvram keys
        // outside the list above, such as dtu_parity or wl0_net_mode, keep what earlier cases
        // left, so a case that depends on one must seed it.
        put(c.seed);
        // The input is turned from hex into bytes; an empty string gives an item of length 0, as
        // used for reads and for the "const 8 write empty" refusal.
        std::string got = run(c.tag, c.is_set, hex(c.in));
        // Compares text with text, so a refusal cannot be mistaken for an empty answer.
        EXPECT_EQ(got, c.answer ? c.answer : "refused");
        // Runs after refusals as well, which is how a refused write is shown to leave its setting
        // alone. An unset key reads as "".
        for (const auto& [k, v] : c.after) EXPECT_EQ(read(k), v) << k;
    }
}

// The dial-up texts are stored under both of their modem words up to their
// limits; one byte more is refused and stores nothing.
TEST_F(CfgTags, DialUpTextsUpToTheirLimits)
{
    // Each row gives the tag, its longest accepted text and the two word numbers; they mirror the
    // arguments of the dial_row calls and must change with them.
    struct {
        uint16_t tag;
        size_t limit;
        int word, twin;
    } rows[] = {{0x0002, 128, 32, 39}, {0x0003, 33, 28, 35}, {0x0004, 33, 29, 36}};
    for (const auto& r : rows) {
        // Names the tag in failures, printed as a decimal number: 0x0003 shows as 3.
        SCOPED_TRACE(r.tag);
        const std::string key = at_wmstring(0)[r.word], twin = at_wmstring(0)[r.twin];
        // Both words start with a known text, so a store that reached just one of them would be
        // seen.
        nvram_set(key.c_str(), "old");
        nvram_set(twin.c_str(), "old");
        // One byte over the limit, filled with a different letter from the accepted text so that
        // the two cannot be confused.
        const bytes over(r.limit + 1, 'b');
        // The refusal is tried first, while the old values are still there to be checked.
        EXPECT_EQ(run(r.tag, 1, over), "refused");
        EXPECT_EQ(get(key.c_str()), "old");
        EXPECT_EQ(get(twin.c_str()), "old");
        // Exactly the limit, which must still pass: 128 bytes for the first row, 33 for the other
        // two.
        const bytes full(r.limit, 'a');
        // The whole text must come back, so the answer is not held to the nominal 32 bytes of the
        // table row.
        EXPECT_EQ(run(r.tag, 1, full), tohex(full));
        EXPECT_EQ(get(key.c_str()), std::string(r.limit, 'a'));
        EXPECT_EQ(get(twin.c_str()), std::string(r.limit, 'a'));
    }
}

// Covers both reactions to a small reply: texts are shortened, fixed-width values are refused.
TEST_F(CfgTags, ValuesAreCutToTheRoomTheyAreGiven)
{
    nvram_set(at_wmstring(0)[32], std::string(300, 'x').c_str());
    // 300 characters are stored and the room is 10, so the room decides the length.
    EXPECT_EQ(run(0x0002, 0, {}, 10), tohex(bytes(10, 'x')));
    nvtmp_set(at_wmstring(0)[7], std::string(300, 'i').c_str());
    // Here the room is the default 1011, so it is the handler's own cap of 255 that shortens the
    // 300 characters.
    EXPECT_EQ(run(0x81CA, 0, {}), tohex(bytes(255, 'i')));
    // Fixed-width values that do not fit are refused rather than cut.
    EXPECT_EQ(run(0x81E0, 0, {}, 15), "refused");
}

// Writes to centre 2 while the list has one entry, so the entry has to be created before its host
// and port can be set.
TEST_F(CfgTags, ClientListRowsAddDefaultEntriesFirst)
{
    // One entry only; the write below addresses the second.
    nvram_set("dtu_clientmode", "2,dev,60,10.0.0.1,9000,1,,,,0;");
    EXPECT_EQ(run(0x800D, 1, hex("0A 00 00 09 00 50")), "0A 00 00 09 00 50");
    // The first entry is unchanged. The added one keeps its defaults, an empty device id among
    // them, except for the host and port just written.
    EXPECT_EQ(get("dtu_clientmode"), "2,dev,60,10.0.0.1,9000,1,,,,0;2,,60,10.0.0.9,80,1,,,,0;");
    // The log shows that one entry was added, and the next line that the write went to centre 2.
    EXPECT_TRUE(logged("Client mode add 1"));
    EXPECT_TRUE(logged("Set server port 2"));
}

}  // namespace
