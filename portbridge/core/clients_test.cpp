// Client link tables from dtu_clientmode: which rows take which slot, with
// what, and what a bad row leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "core/link_testkit.h"
#include "tests/support/harness.h"

namespace {

// Each test writes rows to the setting, runs dtu_load_clients through load() and reads the link
// table of the instance. The slots() string shows at a glance which slots were filled and which of
// them may dial; single fields are compared where their values matter. Settings live in a private
// root, so tests cannot disturb each other through them.
class Clients : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        linkkit::reset_records();
    }
    void TearDown() override { linkkit::reset_records(); }
    // Instance and mode have to be set before loading, since both decide which rows are taken and
    // whether links start active.
    void load(const std::string& rows, int inst = 1, int mode = 0)
    {
        root.nvram_set("dtu_clientmode", rows);
        dtu_self().inst = inst;
        dtu_self().conn_mode = mode;
        dtu_load_clients();
    }
    // "active:link_no" of the five slots.
    std::string slots()
    {
        std::string s;
        // Each pair ends in a space, so the expected strings end in one too.
        for (const dtu_link& l : dtu_self().links) s += std::to_string(l.active) + ":" + std::to_string(l.link_no) + " ";
        return s;
    }
};

// The row stops at number; the five values it lacks must come from the defaults, among them
// instance 1.
TEST_F(Clients, NineFieldRowTakesDefaults)
{
    load("3,dev1,30,10.1.2.3,502,1,reg,beat,77;");
    const dtu_link& l = dtu_self().links[0];
    EXPECT_EQ("1:1 0:0 0:0 0:0 0:0 ", slots());
    EXPECT_EQ(&tcp_client_trans, l.trans);
    EXPECT_EQ(&ZRTCP_ops, l.proto);
    EXPECT_STREQ("dev1", l.devid);
    EXPECT_EQ(30, l.heart_interval);
    EXPECT_STREQ("10.1.2.3", l.host);
    EXPECT_EQ(502, l.server_port);
    EXPECT_STREQ("reg", l.reg_str);
    EXPECT_STREQ("beat", l.heart_str);
    EXPECT_STREQ("77", l.number);
    EXPECT_EQ(0, l.no_escape);
    EXPECT_EQ(0, l.local_port);
    EXPECT_EQ(0, l.txq_timeout);
    EXPECT_EQ(-1, l.txq_last);
    EXPECT_STREQ("", l.prefix_str);
    EXPECT_EQ(1, l.allowed);
    EXPECT_EQ(-1, l.fd);
    EXPECT_EQ(-1, l.connecting_fd);

    // Loading the same row for instance 2 must also clear the slot that the first load filled.
    load("3,dev1,30,10.1.2.3,502,1,reg,beat,77;", 2);
    EXPECT_EQ("0:0 0:0 0:0 0:0 0:0 ", slots()) << "the row belongs to instance 1";
}

// The eleventh field is 2, so the row is loaded as instance 2; with the default instance it would
// be passed over.
TEST_F(Clients, AllFourteenFields)
{
    load("4,d,5,centre.example,7000,1,-0A,-0B,123,1,2,6000,30,-7E;", 2);
    const dtu_link& l = dtu_self().links[0];
    EXPECT_EQ(&PLAIN_ops, l.proto);
    EXPECT_EQ(1, l.no_escape);
    EXPECT_EQ(6000, l.local_port);
    EXPECT_EQ(30, l.txq_timeout);
    EXPECT_STREQ("-7E", l.prefix_str);
}

// Two kinds of rejection are told apart: rows that use no slot let the next row move up, while
// rows that fail a later check keep their slot, so a good row after them has a higher number.
TEST_F(Clients, RowsAndTheSlotsTheyUse)
{
    struct {
        const char* name;
        std::string rows;
        std::string want;
        const char* log;
    } cases[] = {
        {"disabled and foreign rows use no slot",
         "4,a,0,10.0.0.1,1,0,,,1;4,a,0,10.0.0.1,1,1,,,1,0,2;4,a,0,10.0.0.1,1,1,,,1;", "1:1 0:0 0:0 0:0 0:0 ",
         nullptr},
        {"short row logs and uses no slot", "4,a,0,10.0.0.1,1,0,,;4,a,0,10.0.0.1,1,1,,,1;",
         "1:1 0:0 0:0 0:0 0:0 ", "NetConf err"},
        {"wrong types use a slot and stay off",
         "6,a,0,10.0.0.1,1,1,,,1;0,a,0,10.0.0.1,1,1,,,1;14,a,0,10.0.0.1,1,1,,,1;-1,a,0,10.0.0.1,1,1,,,1;"
         "2,a,0,10.0.0.1,1,1,,,1;",
         "0:0 0:0 0:0 0:0 1:5 ", "(4)Wrong type -1"},
        {"short host", "4,a,0,a.b.cd,1,1,,,1;4,a,0,1.2.3.4,1,1,,,1;", "0:0 1:2 0:0 0:0 0:0 ", "(1)Empty ip"},
        {"any address", "4,a,0,0.0.0.0,1,1,,,1;", "0:0 0:0 0:0 0:0 0:0 ", "(1)Empty ip"},
        {"port zero or not a number", "4,a,0,10.0.0.1,0,1,,,1;4,a,0,10.0.0.1,x,1,,,1;",
         "0:0 0:0 0:0 0:0 0:0 ", "(2)Empty port"},
        {"ports beyond 16 bits are refused", "4,a,0,10.0.0.1,65536,1,,,1;4,a,0,10.0.0.1,-502,1,,,1;",
         "0:0 0:0 0:0 0:0 0:0 ", "(2)Empty port"},
        {"a sixth row is not read",
         "2,a,0,10.0.0.1,1,1,,,1;2,a,0,10.0.0.1,1,1,,,1;2,a,0,10.0.0.1,1,1,,,1;2,a,0,10.0.0.1,1,1,,,1;"
         "2,a,0,10.0.0.1,1,1,,,1;2,a,0,10.0.0.1,1,1,,,1;",
         "1:1 1:2 1:3 1:4 1:5 ", nullptr},
        {"empty rows are skipped", ";;4,a,0,10.0.0.1,1,1,,,1;;", "1:1 0:0 0:0 0:0 0:0 ", nullptr},
        {"empty setting", "", "0:0 0:0 0:0 0:0 0:0 ", nullptr},
    };
    for (auto& c : cases) {
        // Only what this case logged: earlier cases log the same lines.
        const size_t before = root.messages().size();
        load(c.rows);
        EXPECT_EQ(c.want, slots()) << c.name;
        // A null log means only the slots are compared; it does not claim that nothing was logged.
        if (c.log) {
            EXPECT_NE(std::string::npos, root.messages().find(c.log, before)) << c.name;
        }
    }
}

// The third row is valid but beyond the main and backup slots. Mode 1 activates both links at
// once, mode 2 only numbers them.
TEST_F(Clients, BackupModesUseTwoSlots)
{
    const std::string three = "4,a,0,10.0.0.1,1,1,,,1;4,a,0,10.0.0.2,1,1,,,1;4,a,0,10.0.0.3,1,1,,,1;";
    load(three, 1, 1);
    EXPECT_EQ("1:1 1:2 0:0 0:0 0:0 ", slots());
    load(three, 1, 2);
    EXPECT_EQ("0:1 0:2 0:0 0:0 0:0 ", slots()) << "the backup switch activates them";
}

// Three links shrink to one. The slots without a row must lose their number and their old
// descriptors, because a non-negative descriptor counts as connected.
TEST_F(Clients, RowsRemovedSinceTheLastRunLeaveNothingBehind)
{
    load("4,a,0,10.0.0.1,1,1,,,1;4,a,0,10.0.0.2,1,1,,,1;4,a,0,10.0.0.3,1,1,,,1;");
    // The value only has to be non-negative; nothing is opened under it.
    for (dtu_link& l : dtu_self().links) l.fd = 1000;  // stale numbers of sockets a run closed
    load("4,a,0,10.0.0.1,1,1,,,1;");
    EXPECT_EQ("1:1 0:0 0:0 0:0 0:0 ", slots());
    for (const dtu_link& l : dtu_self().links) {
        EXPECT_EQ(-1, l.fd);
        EXPECT_EQ(-1, l.connecting_fd);
    }
}

// Host keeps 127 characters and the other texts 31, one less than their arrays. The server port
// stays valid so that the row passes all checks and the copied fields can be seen.
TEST_F(Clients, OverlongTextsAreCut)
{
    std::string host(300, 'h');
    std::string id(100, 'i');
    // Far beyond the range of int: the interval must stop at the largest int instead of wrapping
    // round.
    std::string big = "99999999999999999999";
    load("4," + id + "," + big + "," + host + ",502,1," + id + "," + id + "," + id + "," + big + ",1," + big +
         "," + big + "," + id + ";");
    const dtu_link& l = dtu_self().links[0];
    EXPECT_EQ(127u, strlen(l.host));
    EXPECT_EQ(31u, strlen(l.devid));
    EXPECT_EQ(31u, strlen(l.reg_str));
    EXPECT_EQ(31u, strlen(l.heart_str));
    EXPECT_EQ(31u, strlen(l.number));
    EXPECT_EQ(31u, strlen(l.prefix_str));
    EXPECT_EQ(0x7fffffff, l.heart_interval);
    EXPECT_EQ(0, l.local_port) << "a local port beyond 16 bits binds any port";
    EXPECT_EQ(1, l.active);
}

// Calls the lookup directly, without settings or links, so it needs no fixture.
TEST(ClientTypes, TransportAndProtocolOfEachType)
{
    struct {
        int type;
        const dtu_trans_ops* trans;
        const dtu_proto_ops* proto;
    } ok[] = {{1, &udp_client_trans, &ZRUDP_ops},   {2, &udp_client_trans, &PLAIN_ops},
              {3, &tcp_client_trans, &ZRTCP_ops},   {4, &tcp_client_trans, &PLAIN_ops},
              {8, &tcp_client_trans, &HP_ops},      {9, &udp_client_trans, &HP_ops},
              {12, &tcp_client_trans, &CONV101_ops}, {13, &tcp_client_trans, &RWZRTCP_ops}};
    for (auto& c : ok) {
        // Starting from null shows that the call itself wrote both pointers.
        const dtu_trans_ops* t = nullptr;
        const dtu_proto_ops* p = nullptr;
        EXPECT_TRUE(client_type_ops(c.type, &t, &p)) << c.type;
        EXPECT_EQ(c.trans, t) << c.type;
        EXPECT_EQ(c.proto, p) << c.type;
    }
    // Covers the gaps between the known types, both neighbours of the range and the extremes. The
    // pointers stay unset on purpose: a refused type writes neither, and neither is read.
    for (int bad : {0, 5, 6, 7, 10, 11, 14, -1, 0x7fffffff}) {
        const dtu_trans_ops* t;
        const dtu_proto_ops* p;
        EXPECT_FALSE(client_type_ops(bad, &t, &p)) << bad;
    }
}

}  // namespace
