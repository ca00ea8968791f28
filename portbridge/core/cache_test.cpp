// The serial cache: record layout, the drain rules of dtu_cache and the
// connection modes, and room-making when the tail runs out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/cache.h"
#include "core/instance.h"
#include "core/link.h"
#include "tests/support/harness.h"

namespace {

// A protocol whose state and serial_recv results the test sets per link.
struct Peer {
    // The default lets a link that no test configured count as registered, because peers[l]
    // creates a missing entry on first use.
    int state = PROTO_REG;
    int take = -2;  // -2: takes the whole record; else this result
    // Holds each record offered, even one the link refused or took in part, so a test can tell an
    // offer from a removal.
    std::vector<std::string> got;
};
// Keyed by the link's address, which stays the same when a test assigns a fresh dtu_link to the
// slot.
std::map<const dtu_link*, Peer> peers;

int peer_state(dtu_link* l) { return peers[l].state; }
int peer_recv(void*, dtu_link* l, const uint8_t* d, int n)
{
    // The offer is stored before the result is chosen: a take of 0 still leaves its trace in got
    // while the record stays cached.
    Peer& p = peers[l];
    p.got.emplace_back(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    return p.take == -2 ? n : p.take;
}
// The table is filled by position, with the state operation first and serial_recv last. The second
// table differs only in its null state operation.
const dtu_proto_ops peer_ops = {peer_state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, peer_recv};
const dtu_proto_ops peer_ops_nostate = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, peer_recv};

// Gives each test a private root, links that are all down and an empty cache of full size. Tests
// bring links up with up(), fill the cache with add() and then compare what the peers got with
// what is still pending.
class Cache : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.enter();
        peers.clear();
        dtu_self().conn_mode = 0;
        dtu_self().cfg = dtu_run_cfg{};
        for (dtu_link& l : dtu_self().links) {
            // Both descriptors at -1 mean neither connected nor dialling; a slot left at 0 would
            // count as connected.
            l = dtu_link{};
            l.fd = l.connecting_fd = -1;
        }
        ASSERT_EQ(dtu_cache_alloc(), 0);
    }
    void TearDown() override
    {
        dtu_cache_free();
        for (dtu_link& l : dtu_self().links) l = dtu_link{};
        root.leave();
    }
    // Makes slot i look connected. The descriptor 100 + i is no socket of the test; it only has to
    // be non-negative, since peer_recv never touches it.
    dtu_link& up(int i, int state = PROTO_REG, int take = -2)
    {
        dtu_link& l = dtu_self().links[i];
        l.active = 1;
        l.link_no = i + 1;
        l.fd = 100 + i;
        l.proto = &peer_ops;
        peers[&l].state = state;
        peers[&l].take = take;
        return l;
    }
    void add(const std::string& s)
    {
        ASSERT_EQ(dtu_cache_append(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size())), 0);
    }
    // Counts the header of each record too: "record1" is 7 + 3 = 10 bytes.
    int pending() { return dtu_self().cache.tail - dtu_self().cache.head; }
};

// "AB" fills bytes 0 to 4, so the second header starts at 5. Its length 1023 is 0x3FF, stored low
// byte first as FF 03, and the tail ends at 5 + 3 + 1023 = 1031.
TEST_F(Cache, RecordLayoutIsMarkLittleEndianLengthAndData)
{
    std::string big(0x3FF, 'z');  // 1023: both length bytes non-zero
    add("AB");
    add(big);
    const uint8_t* b = dtu_self().cache.base;
    EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{0xAD, 0x02, 0x00, 'A', 'B'}));
    EXPECT_EQ(std::vector<uint8_t>(b + 5, b + 8), (std::vector<uint8_t>{0xAD, 0xFF, 0x03}));
    EXPECT_EQ(dtu_self().cache.tail, 5 + 3 + 0x3FF);
    EXPECT_FALSE(dtu_cache_empty());
    uint8_t none = 0;
    // Just outside both ends of the range 1..1024. The buffer holds a single byte, so the length
    // has to be refused before any data is copied.
    EXPECT_EQ(dtu_cache_append(&none, 0), -1);
    EXPECT_EQ(dtu_cache_append(&none, 1025), -1);
}

// Two records of 10 bytes meet one drain, so left is 20, 10 or 0 for none, one or both removed.
// State 1 alone keeps a link out; state 0 receives just as state 2 does.
TEST_F(Cache, DrainRules)
{
    // With dtu_cache 1 the results of several links combine. Takes of 7 and then 3 leave 3 as the
    // last positive result, a partial take: record1 goes and record2 waits, 10 bytes. Takes of 7
    // and then 0 still count as whole. A result of -1 removes the record without offering it to
    // the next link.
    struct Case {
        const char* name;
        int cache, mode;
        std::vector<int> states;  // per link (0..), -1 = not connected
        std::vector<int> takes;   // serial_recv result, -2 = whole record
        std::vector<std::vector<std::string>> got;
        int left;  // bytes still cached after one drain
    } cases[] = {
        {"dtu_cache 0, nobody connected: records dropped", 0, 0, {-1}, {-2}, {{}}, 0},
        {"dtu_cache 1, nobody connected: records kept", 1, 0, {-1}, {-2}, {{}}, 2 * 10},
        {"multi-centre: every registered link gets every record", 0, 0, {2, 0}, {-2, -2}, {{"record1", "record2"}, {"record1", "record2"}}, 0},
        {"multi-centre: an unregistered link gets nothing", 0, 0, {2, 1}, {-2, -2}, {{"record1", "record2"}, {}}, 0},
        {"backup modes: only the first usable link", 0, 1, {2, 2}, {-2, -2}, {{"record1", "record2"}, {}}, 0},
        {"backup mode skips an unregistered main", 0, 2, {1, 2}, {-2, -2}, {{}, {"record1", "record2"}}, 0},
        {"dtu_cache 1, a link that takes nothing holds everything back", 1, 0, {2}, {0}, {{"record1"}}, 2 * 10},
        {"dtu_cache 1, a partial take removes the record and waits", 1, 0, {2}, {3}, {{"record1"}}, 10},
        {"dtu_cache 1, a negative result uses the record up", 1, 0, {2, 2}, {-1, -2}, {{"record1", "record2"}, {}}, 0},
        {"dtu_cache 1, the last positive result counts", 1, 0, {2, 2}, {-2, 3}, {{"record1"}, {"record1"}}, 10},
        {"dtu_cache 1, a later 0 keeps an earlier whole take", 1, 0, {2, 2}, {-2, 0}, {{"record1", "record2"}, {"record1", "record2"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs fresh links, peers and an empty cache, or records held by the case
        // before would be counted again.
        SetUp();
        dtu_self().cfg.cache = c.cache;
        dtu_self().conn_mode = c.mode;
        // A state of -1 leaves the slot as SetUp made it, down.
        for (size_t i = 0; i < c.states.size(); i++)
            if (c.states[i] >= 0) up(static_cast<int>(i), c.states[i], c.takes[i]);
        add("record1");
        add("record2");
        dtu_cache_drain();
        for (size_t i = 0; i < c.got.size(); i++) EXPECT_EQ(peers[&dtu_self().links[i]].got, c.got[i]) << "link " << i;
        EXPECT_EQ(pending(), c.left);
        TearDown();
    }
}

// With dtu_cache 1 an unregistered link is passed over without an offer, so got stays empty and
// the five records of 2 + 3 bytes remain: 25 in all.
TEST_F(Cache, HeldRecordsGoOutOldestFirstOnceALinkRegisters)
{
    dtu_self().cfg.cache = 1;
    dtu_link& l = up(0, PROTO_UNREG);
    for (int i = 0; i < 5; i++) add("r" + std::to_string(i));
    dtu_cache_drain();
    EXPECT_TRUE(peers[&l].got.empty());
    EXPECT_EQ(pending(), 5 * 5);

    peers[&l].state = PROTO_REG;
    dtu_cache_drain();
    EXPECT_EQ(peers[&l].got, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    EXPECT_TRUE(dtu_cache_empty());

    // A protocol without a state operation counts as not unregistered.
    l.proto = &peer_ops_nostate;
    add("r5");
    dtu_cache_drain();
    // The null state operation must not be called, and its absence must not hold the record back.
    EXPECT_EQ(peers[&l].got.back(), "r5");
}

// Fills the buffer with records of 1003 bytes until less than one more fits: 10454 records, with
// 398 bytes left at the tail.
TEST_F(Cache, PendingRecordsMoveToTheStartWhenTheTailRunsOut)
{
    std::string rec(1000, 'p');
    int count = 0;
    while (DTU_CACHE_SIZE - dtu_self().cache.tail >= 1003) {
        // The first four data bytes carry the record's index, which later shows which record
        // became the first.
        memcpy(rec.data(), &count, sizeof count);
        add(rec);
        count++;
    }
    // The oldest 100 records went out; the head sits in the first half.
    dtu_self().cache.head = 100 * 1003;
    int pending_before = pending();

    std::string newest(1000, 'N');
    add(newest);
    // Moving alone makes enough room here, so pending grows by exactly the new record and nothing
    // is dropped.
    EXPECT_EQ(dtu_self().cache.head, 0);
    EXPECT_EQ(pending(), pending_before + 1003);
    int first = 0;
    // Skips the 3 header bytes to read the index stored in the data.
    memcpy(&first, dtu_self().cache.base + 3, sizeof first);
    EXPECT_EQ(first, 100) << "pending records keep their order";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dtu_self().cache.base + dtu_self().cache.tail - 1000), 1000), newest);

    // An empty cache without room at its tail just rewinds.
    dtu_self().cache.head = dtu_self().cache.tail = DTU_CACHE_SIZE - 2;
    add("x");
    EXPECT_EQ(dtu_self().cache.head, 0);
    EXPECT_EQ(dtu_self().cache.tail, 4);
}

// 10240 records of 1024 bytes fill the buffer to the last byte. The new record needs 1027, so
// dropping one leaves it 3 bytes short and a second has to go.
TEST_F(Cache, FullCacheDropsOldestWholeRecordsWithOneWarningPerBurst)
{
    std::string rec(1021, 'o');  // 1024 bytes a record
    int count = 0;
    while (dtu_self().cache.tail + 1024 <= DTU_CACHE_SIZE) {
        // Only the low byte of the index is kept; that is enough to recognise the first records
        // after the drop.
        rec[0] = static_cast<char>(count & 0xFF);
        add(rec);
        count++;
    }
    ASSERT_EQ(dtu_self().cache.head, 0);
    std::string newest(1024, 'N');
    add(newest);
    EXPECT_LE(dtu_self().cache.tail, DTU_CACHE_SIZE);
    EXPECT_EQ(dtu_self().cache.head, 0);
    // Whole records remain, oldest gone, newest last.
    int at = 0, n = 0;
    // Steps from header to header. A record cut in half would put the walk on a byte that is not
    // the mark, or past the tail.
    while (at < dtu_self().cache.tail) {
        ASSERT_EQ(dtu_self().cache.base[at], 0xAD) << "record " << n;
        at += (dtu_self().cache.base[at + 1] | (dtu_self().cache.base[at + 2] << 8)) + 3;
        n++;
    }
    EXPECT_EQ(at, dtu_self().cache.tail);
    // Two records went and one came: 10240 - 2 + 1 = 10239.
    EXPECT_EQ(n, count - 1);
    EXPECT_EQ(dtu_self().cache.base[3], 2) << "records 0 and 1 were dropped: a full cache lacks the 3 header bytes after one";

    // One warning for the whole burst, with its count, once the cache has
    // emptied again; the next record then goes to the start.
    add(newest);
    EXPECT_EQ(root.messages().find("Serial cache full"), std::string::npos) << "logged while the burst lasts";
    up(0);
    dtu_cache_drain();
    EXPECT_EQ(dtu_self().cache.head, 0);
    EXPECT_EQ(dtu_self().cache.tail, 0);
    EXPECT_TRUE(root.wait_log("Serial cache full, dropped 3 oldest records (3072 bytes)", 3000));
    std::string messages = root.messages();
    // The first and the last match are at the same place, so the line was logged exactly once.
    EXPECT_EQ(messages.find("Serial cache full"), messages.rfind("Serial cache full"));
}

// The records of one drain leave a TCP link in one send (TCP is a byte
// stream: the centre reads the same bytes), a UDP link one datagram each.
int counted_writes[2];
// Counts the call and passes it on to the real write, so the test can check both the number of
// sends and the bytes that arrive.
int write_tcp(int fd, const uint8_t* d, int n, const sockaddr_in* p)
{
    counted_writes[0]++;
    return sock_write(fd, d, n, p);
}
int write_udp(int fd, const uint8_t* d, int n, const sockaddr_in* p)
{
    counted_writes[1]++;
    return sock_write(fd, d, n, p);
}
// Same operations apart from the write; the first member tells the TCP table from the UDP one.
const dtu_trans_ops tcp_counted = {1, nullptr, nullptr, sock_read, write_tcp, link_close};
const dtu_trans_ops udp_counted = {0, nullptr, nullptr, sock_read, write_udp, link_close};

// Local socket pairs stand in for the network: the stream pair joins consecutive writes, the
// datagram pair keeps each write apart, as TCP and UDP do.
TEST_F(Cache, OneDrainIsOneSendOnTcpAndADatagramARecordOnUdp)
{
    int tcp[2], udp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, tcp), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, udp), 0);
    const dtu_trans_ops* trans[2] = {&tcp_counted, &udp_counted};
    for (int i = 0; i < 2; i++) {
        dtu_link& l = dtu_self().links[i];
        l.active = 1;
        l.link_no = i + 1;
        l.fd = i == 0 ? tcp[0] : udp[0];
        l.trans = trans[i];
        l.proto = &PLAIN_ops;
        l.txq_last = -1;
        // The protocol is started by hand because these links skip the dialling that would
        // otherwise do it.
        PLAIN_ops.start(&l);
    }
    std::vector<std::string> records;
    std::string joined;
    for (int i = 0; i < 5; i++) {
        // Lengths of 8, 108, 208, 308 and 408 bytes differ, so a joined or swapped datagram cannot
        // pass for another. The sum of 1040 fits the receive buffer.
        records.push_back("record " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x'));
        joined += records.back();
        add(records.back());
    }
    // Cleared after the start operations, so that only writes of the drain count.
    counted_writes[0] = counted_writes[1] = 0;
    dtu_cache_drain();
    EXPECT_EQ(counted_writes[0], 1);
    EXPECT_EQ(counted_writes[1], 5);
    EXPECT_TRUE(dtu_cache_empty());

    char buf[8192];
    // Without waiting, a send that never happened gives an empty string and a failed comparison
    // instead of a hanging test.
    ssize_t n = recv(tcp[1], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), joined);
    for (const std::string& r : records) {
        n = recv(udp[1], buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), r);
    }
    for (int i = 0; i < 2; i++) {
        dtu_link& l = dtu_self().links[i];
        // The protocol is stopped while its descriptor is still open, and the slot is wiped only
        // after its resources were given back.
        PLAIN_ops.stop(&l);
        ::close(l.fd);
        dtu_net_release(&l);
        l = dtu_link{};
    }
    ::close(tcp[1]);
    ::close(udp[1]);
}

}  // namespace
