/*
 * Tests the client check, the off-list text and the lease sweep on literal strings, with no system
 * state involved. The client check gets its neighbour table as a function, either a lookup in a
 * fixed map or a lambda with one fixed answer. The size limits are tested with generated input
 * that is longer than each limit.
 */
#include "client_list.h"
#include "lease_sweep.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

const std::map<std::string, std::string> kNeighbours = {
    {"192.168.1.20", "00:11:22:33:44:55"},
    {"192.168.1.21", "00:11:22:33:44:66"},
    {"192.168.1.22", "00:11:22:33:44:77"},
};

// Gives an empty string for an address the map lacks, which is how a lookup says unknown.
std::string neighbour(const std::string& ip)
{
    auto it = kNeighbours.find(ip);
    return it == kNeighbours.end() ? "" : it->second;
}

TEST(ClientCheck, KeepsMatchingClientsAndListsTheGone)
{
    // The count is passed in, not derived from the list, and drops by one for each client gone: 3
    // with two gone gives 1, while 7 with none gone stays 7.
    const struct {
        const char* list;
        int count;
        const char* new_list;
        int new_count;
        std::vector<std::string> gone;  // "ip=mac"
        std::vector<std::string> kept;
    } cases[] = {
        // no trailing space from the portal: the rewrite differs
        {"192.168.1.20=00:11:22:33:44:55 192.168.1.21=00:11:22:33:44:66", 2,
         "192.168.1.20=00:11:22:33:44:55 192.168.1.21=00:11:22:33:44:66 ", 2, {}, {"192.168.1.20", "192.168.1.21"}},
        // a MAC that differs from the table's, and an address the table lacks
        {"  192.168.1.20=00:11:22:33:44:99  192.168.1.22=00:11:22:33:44:77 192.168.1.30=aa ", 3,
         "192.168.1.22=00:11:22:33:44:77 ", 1, {"192.168.1.20=00:11:22:33:44:99", "192.168.1.30=aa"}, {"192.168.1.22"}},
        // a token without '=' stays unchecked; the count is taken as stored
        {"garbage 192.168.1.21=00:11:22:33:44:66 ", 7, "garbage 192.168.1.21=00:11:22:33:44:66 ", 7, {},
         {"192.168.1.21"}},
        // the MAC is split at the first '='
        {"192.168.1.20=00:11:22:33:44:55=x ", 1, "", 0, {"192.168.1.20=00:11:22:33:44:55=x"}, {}},
        {"", 0, "", 0, {}, {}},
    };
    for (const auto& c : cases) {
        clientwatch cw;
        // No case keeps more than two clients, so record 5 is always past the kept ones and must
        // come back empty.
        std::snprintf(cw.wirelessClientEffectNew[5].ip, 32, "%s", "10.9.9.9");  // left from an earlier check
        check_result r = check_clients(&cw, c.list, c.count, neighbour);
        EXPECT_EQ(r.new_list, c.new_list) << c.list;
        EXPECT_EQ(r.count, c.new_count) << c.list;
        std::vector<std::string> gone;
        for (const auto& g : r.gone) gone.push_back(g.ip + "=" + g.mac);
        EXPECT_EQ(gone, c.gone) << c.list;
        ASSERT_EQ(cw.kept, static_cast<int>(c.kept.size())) << c.list;
        for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_STREQ(cw.wirelessClientEffectNew[i].ip, c.kept[i].c_str());
        EXPECT_STREQ(cw.wirelessClientEffectNew[5].ip, "");  // records past the kept ones are cleared
    }
}

TEST(ClientCheck, AtMost128RecordsAndTokensOf255)
{
    std::string list;
    // The same client 200 times: repeats are not merged, so each one takes a record until the 128
    // are full. The rest still stay in the list and in the count.
    for (int i = 0; i < 200; ++i) list += "10.0.0.1=m ";
    clientwatch cw;
    check_result r = check_clients(&cw, list, 200, [](const std::string&) { return std::string("m"); });
    EXPECT_EQ(cw.kept, 128);
    EXPECT_EQ(r.count, 200);
    EXPECT_EQ(r.new_list, list);

    const std::string long_token = "1.2.3.4=" + std::string(400, 'a');
    r = check_clients(&cw, long_token, 1, [](const std::string&) { return std::string(); });
    ASSERT_EQ(r.gone.size(), 1u);
    EXPECT_EQ(r.gone[0].mac, std::string(255 - 8, 'a'));
}

TEST(OffList, AppendedAfterACarriageReturnWithinItsSize)
{
    EXPECT_EQ(off_list_append("", {"1.1.1.1", "aa"}), "1.1.1.1=aa");
    EXPECT_EQ(off_list_append("1.1.1.1=aa", {"2.2.2.2", "bb"}), "1.1.1.1=aa\r2.2.2.2=bb");
    std::string full;
    // All 60 entries would need 1969 characters. Those with a two-digit ending take 32 each plus a
    // carriage return between them, so the newest 31, from .29 to .59, fit in 1022.
    for (int i = 0; i < 60; ++i) full = off_list_append(full, {"192.168.100." + std::to_string(i), "00:11:22:33:44:55"});
    EXPECT_LE(full.size(), kOffListMax);
    // The newest entry is 32 characters long, so it must start 32 before the end, with nothing
    // after it.
    EXPECT_EQ(full.rfind("192.168.100.59=00:11:22:33:44:55"), full.size() - 32);  // newest kept
    EXPECT_EQ(full.find("192.168.100.0="), std::string::npos);                    // oldest gone
}

TEST(LeaseSweep, ReleasesOnlyLeasesTheListLacks)
{
    const std::string leases =
        "1700000000 00:11:22:33:44:55 192.168.1.20 phone 01:00:11:22:33:44:55\n"
        "1700000001 00:11:22:33:44:88 192.168.1.40 laptop *\n"
        "1700000002 44:77 192.168.1.41 * *\n"                     // occurs inside a listed MAC
        "1700000003 00:11:22:33:44:99\n"                         // no address field
        "1700000004 00:11:22:33:44:99:00:11 192.168.1.42 x *\n"  // no MAC
        "1700000005 00:11:22:33:44:aa 192.168.1.43\n"            // address last on the line
        "garbage\n"
        "\n";
    // Covers the first lease only. Its second client has no lease, but its MAC ends in the 44:77
    // of the third line, which must not be swept for that.
    const std::string list = "192.168.1.20=00:11:22:33:44:55 192.168.1.22=00:11:22:33:44:77 ";
    std::vector<lease> got = unlisted_leases(leases, list);
    // Two of the eight lines qualify, and they come back in the order of the lease text.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ip, "192.168.1.40");
    EXPECT_EQ(got[0].mac, "00:11:22:33:44:88");
    EXPECT_EQ(got[1].ip, "192.168.1.43");
    EXPECT_EQ(got[1].mac, "00:11:22:33:44:aa");

    std::string many;
    // Starting at 10 keeps the last octet at two digits, 10 to 89, so all 80 MACs are well formed
    // and only the limit per pass can shorten the result.
    for (int i = 0; i < 80; ++i) many += "1 00:00:00:00:00:" + std::to_string(10 + i) + " 10.0.0." + std::to_string(i) + " h *\n";
    EXPECT_EQ(unlisted_leases(many, "").size(), kLeasesPerPass);
    // A line is read up to 99 characters.
    EXPECT_TRUE(unlisted_leases(std::string(95, 'x') + " 00:11:22:33:44:88 10.0.0.1 h\n", "").empty());
}

}  // namespace
