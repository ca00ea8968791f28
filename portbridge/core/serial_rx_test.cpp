// Cutting the serial byte stream into chunks (by silence and by size), the
// receive filter chain and the records that reach the serial cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "common/platform/clock.h"
#include "core/cache.h"
#include "core/connmgr.h"
#include "core/filters.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "gnss/forward_testkit.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

// Feeds bytes into ptys or a downlink socket, runs the receive step by hand and checks which
// records land in the serial cache. The fixture freezes the clock, so silence passes only when a
// test advances it; waiting for bytes to arrive uses real time and cannot end a chunk by itself. A
// typical test opens the ports, writes, runs passes until the bytes are read, advances the clock
// past dtu_inval and runs one more pass. Filters, links, run settings and cache belong to the
// shared instance, so they are reset between tests, and partly between table rows.
void no_idle() {}

// The records between head and tail, each checked for its mark.
std::vector<std::string> cached()
{
    std::vector<std::string> out;
    int at = dtu_self().cache.head;
    // Walks the records without consuming them: head stays where it is, so repeated calls return
    // everything cached since the last reset.
    while (at < dtu_self().cache.tail) {
        EXPECT_EQ(dtu_self().cache.base[at], 0xAD);
        // The length is two bytes, low byte first, after the mark: 1024 is stored as 00 04, and
        // the whole record takes 1027 bytes.
        int n = dtu_self().cache.base[at + 1] | (dtu_self().cache.base[at + 2] << 8);
        out.emplace_back(reinterpret_cast<const char*>(dtu_self().cache.base + at + 3), static_cast<size_t>(n));
        at += n + 3;
    }
    // The last record has to end exactly at tail; a wrong length would overshoot it.
    EXPECT_EQ(at, dtu_self().cache.tail);
    return out;
}

std::vector<size_t> sizes(const std::vector<std::string>& recs)
{
    std::vector<size_t> s;
    for (const auto& r : recs) s.push_back(r.size());
    return s;
}

class SerialRx : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    rtest::Pty p1, p2;

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        clock_manual(true);
        dtu_serial_idle = no_idle;
        // The instance outlives a single test, so settings, WAN flag, filters and links are put
        // back here, not left as the previous test had them.
        dtu_self().cfg = dtu_run_cfg{};
        dtu_self().wan_passed = false;
        for (int i = 0; i < DTU_FILTER_SLOTS; i++) dtu_filter_register(static_cast<dtu_filter_slot>(i), nullptr);
        for (dtu_link& l : dtu_self().links) {
            l = dtu_link{};
            // The filter link search takes a descriptor of 0 or more as connected, so an unused
            // link needs -1.
            l.fd = l.connecting_fd = -1;
        }
    }
    void TearDown() override
    {
        dtu_serial_close_all();
        dtu_cache_free();
        // Gives real time back to whatever runs next in the same program.
        clock_manual(false);
        root.leave();
    }

    // Opens port 1 (and port 2 with two=true) through the settings.
    void open_ports(const char* mtu, const char* inval, bool two = false)
    {
        root.nvtmp_set("serial_data", p1.slave_path() + (two ? "," + p2.slave_path() : ""));
        root.nvram_set("dtu_ser1en", "1");
        // Both ports get the same limit and silence time: port 1 reads the keys without a digit,
        // port 2 those ending in 1.
        root.nvram_set("dtu_mtu", mtu);
        root.nvram_set("dtu_inval", inval);
        root.nvram_set("dtu_mtu1", mtu);
        root.nvram_set("dtu_inval1", inval);
        root.enter();
        dtu_self().inst = 1;
        ASSERT_EQ(dtu_serial_open(), 0);
        ASSERT_EQ(dtu_cache_alloc(), 0);
    }

    // One receive step; waits (real time) up to wait_ms for a port to
    // become readable first.  The hand-driven clock does not move.
    int pass(int wait_ms = 200)
    {
        fd_set r;
        FD_ZERO(&r);
        int maxfd = -1;
        for (const dtu_serial& s : dtu_self().serials)
            if (s.fd >= 0) {
                FD_SET(s.fd, &r);
                maxfd = std::max(maxfd, s.fd);
            }
        // The wait goes wholly into the microseconds field, which must stay below one million, so
        // wait_ms has to be under 1000.
        timeval tv{0, wait_ms * 1000};
        // After a timeout or error the set is emptied, but the step still runs: it reads nothing
        // and yet ends chunks whose silence has passed. The pass(0) calls after a clock advance
        // rely on this.
        if (maxfd < 0 || select(maxfd + 1, &r, nullptr, nullptr, &tv) <= 0) FD_ZERO(&r);
        return dtu_serial_receive_step(&r);
    }
    // Passes until port idx holds `want` bytes of an unfinished chunk or
    // the cache holds `records` records.
    void pump_until(size_t records, int max_passes = 50)
    {
        // Gives up quietly after max_passes; the caller's own check on the records then shows what
        // is missing.
        for (int i = 0; i < max_passes && cached().size() < records; i++) ASSERT_EQ(pass(), 0);
    }
};

TEST_F(SerialRx, ChunksEndBySizeOrBySilence)
{
    // The limit is dtu_mtu, but 1500 and -1 both end up at 1024. So 2500 bytes give two chunks of
    // 1024 and a rest of 452, and 1100 bytes give one and a rest of 76.
    struct Case {
        const char* mtu;
        size_t sent;
        std::vector<size_t> full_chunks;  // complete by size, no waiting
        size_t rest;                      // complete only after the silence
        bool trickle = false;             // one byte a read, not all at once
    } cases[] = {
        {"100", 250, {100, 100}, 50},
        {"1500", 2500, {1024, 1024}, 452},
        {"-1", 1100, {1024}, 76},
        {"1024", 1024, {1024}, 0},
        {"100", 100, {100}, 0, true},  // the 99th byte leaves the chunk open, the 100th ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("dtu_mtu ") + c.mtu + (c.trickle ? ", a byte at a time" : ""));
        open_ports(c.mtu, "50");
        bytes data(c.sent);
        // 13 is odd, so any 256 bytes in a row are all different and a lost or swapped byte shows
        // in the final comparison. The longer sends thus also carry every control character
        // through the tty.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
        if (c.trickle) {
            for (size_t i = 0; i < data.size(); i++) {
                ASSERT_TRUE(p1.write(bytes{data[i]}));
                // Waits for this byte to be counted before the next is written, so that each one
                // arrives in a read of its own.
                for (int k = 0; k < 50 && dtu_self().serials[0].ser_rx <= i; k++) ASSERT_EQ(pass(), 0);
                ASSERT_EQ(dtu_self().serials[0].ser_rx, i + 1);
            }
        } else {
            ASSERT_TRUE(p1.write(data));
        }
        pump_until(c.full_chunks.size());
        // Let every byte arrive; the clock stands still, so no silence yet.
        for (int i = 0; i < 5; i++) ASSERT_EQ(pass(20), 0);
        EXPECT_EQ(sizes(cached()), c.full_chunks);
        EXPECT_EQ(dtu_serial_chunk_pending(), c.rest != 0);
        EXPECT_EQ(static_cast<size_t>(dtu_self().serials[0].rxlen), c.rest);

        clock_advance_ms(50);
        ASSERT_EQ(pass(0), 0);
        EXPECT_EQ(cached().size(), c.full_chunks.size()) << "50 ms is not more than dtu_inval 50";
        // Silence is now 51,000 microseconds, over the 50,000 that dtu_inval 50 stands for, so the
        // rest becomes a record.
        clock_advance_ms(1);
        ASSERT_EQ(pass(0), 0);
        std::vector<size_t> all = c.full_chunks;
        // With no rest, the silence must not add an empty record.
        if (c.rest) all.push_back(c.rest);
        auto recs = cached();
        EXPECT_EQ(sizes(recs), all);
        std::string joined;
        for (const auto& r : recs) joined += r;
        EXPECT_EQ(bytes(joined.begin(), joined.end()), data);
        // Holds for each row because the count starts from 0 again with every open.
        EXPECT_EQ(dtu_self().serials[0].ser_rx, c.sent);
        dtu_serial_close_all();
        dtu_cache_free();
    }
}

// A read takes what the port holds and is cut in memory: the bytes after
// the last whole chunk start the next one, which the next read completes.
TEST_F(SerialRx, RestOfAReadStartsTheNextChunk)
{
    open_ports("100", "50");
    bytes data(430);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // The 50 bytes left of the first 150 join the next 180 to make 230: two chunks and 30 left.
    // Another 100 make 130: one chunk and again 30 left.
    const struct {
        size_t upto;                // bytes written so far
        std::vector<size_t> sizes;  // records then
        int rest;                   // bytes of the open chunk
    } steps[] = {{150, {100}, 50}, {330, {100, 100, 100}, 30}, {430, {100, 100, 100, 100}, 30}};
    size_t sent = 0;
    for (const auto& st : steps) {
        ASSERT_TRUE(p1.write(bytes(data.begin() + static_cast<long>(sent), data.begin() + static_cast<long>(st.upto))));
        sent = st.upto;
        for (int i = 0; i < 50 && dtu_self().serials[0].ser_rx < sent; i++) ASSERT_EQ(pass(), 0);
        ASSERT_EQ(dtu_self().serials[0].ser_rx, sent);
        EXPECT_EQ(sizes(cached()), st.sizes) << "after " << sent << " bytes";
        EXPECT_EQ(dtu_self().serials[0].rxlen, st.rest);
    }
    // Ends the last 30 bytes by silence, so that the joined records cover all 430.
    clock_advance_ms(51);
    ASSERT_EQ(pass(0), 0);
    std::string joined;
    for (const auto& r : cached()) joined += r;
    EXPECT_EQ(bytes(joined.begin(), joined.end()), data);
}

// Each piece restarts the silence timer. The six gaps add up to 120 ms, well over dtu_inval 50,
// but the silence since the last byte never exceeds 20 ms, so nothing is cached.
TEST_F(SerialRx, BytesEvery20msStayOneChunkUntilSilence)
{
    open_ports("1024", "50");
    std::string sent;
    for (int i = 0; i < 6; i++) {
        std::string piece = "piece" + std::to_string(i) + ";";
        sent += piece;
        ASSERT_TRUE(p1.write(piece));
        while (static_cast<size_t>(dtu_self().serials[0].rxlen) < sent.size()) ASSERT_EQ(pass(), 0);
        clock_advance_ms(20);
        ASSERT_EQ(pass(0), 0);
        EXPECT_TRUE(cached().empty());
    }
    // Together with the 20 ms after the last piece this makes 51 ms.
    clock_advance_ms(31);
    ASSERT_EQ(pass(0), 0);
    EXPECT_EQ(cached(), std::vector<std::string>{sent});
}

TEST_F(SerialRx, OneSilenceTimerForBothPorts)
{
    open_ports("1024", "50", true);
    ASSERT_TRUE(p1.write("from port 1"));
    while (dtu_self().serials[0].rxlen < 11) ASSERT_EQ(pass(), 0);
    clock_advance_ms(40);
    ASSERT_TRUE(p2.write("from port 2"));
    while (dtu_self().serials[1].rxlen < 11) ASSERT_EQ(pass(), 0);
    clock_advance_ms(20);  // 60 ms after port 1's last byte, 20 after port 2's
    ASSERT_EQ(pass(0), 0);
    EXPECT_TRUE(cached().empty()) << "port 2's bytes keep port 1's chunk open";
    clock_advance_ms(31);
    ASSERT_EQ(pass(0), 0);
    // Both chunks end in the same pass, and the step visits the ports in order, so port 1's record
    // comes first although its bytes have waited longer.
    EXPECT_EQ(cached(), (std::vector<std::string>{"from port 1", "from port 2"}));
}

TEST_F(SerialRx, FifthZeroReadInARowEndsTheRun)
{
    open_ports("0", "50");  // every read asks for 0 bytes
    // The byte is never taken, since a read of 0 bytes leaves it in the port. That keeps the port
    // readable, so every pass reads again and gets 0; without it select would time out and no read
    // would happen.
    ASSERT_TRUE(p1.write("x"));
    for (int i = 1; i <= 4; i++) {
        ASSERT_EQ(pass(), 0);
        EXPECT_TRUE(root.wait_log("Com read zero " + std::to_string(i) + "/5", 3000));
    }
    // The fourth zero read is still tolerated; the fifth reaches the limit and ends the run.
    EXPECT_EQ(pass(), -1);
    EXPECT_TRUE(cached().empty());
}

// Filters record what they were called with; each cuts one byte value.
std::vector<std::string> filter_calls;
dtu_link* filter_link_seen;
// Records the chunk as it came in, then closes the gaps in place: out never gets ahead of i, so no
// unread byte is overwritten. Cutting c from acvg leaves avg and returns 3.
int cut(char tag, uint8_t what, dtu_link* link, uint8_t* data, int len)
{
    filter_calls.push_back(std::string(1, tag) + ":" + std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    filter_link_seen = link;
    int out = 0;
    for (int i = 0; i < len; i++)
        if (data[i] != what) data[out++] = data[i];
    return out;
}
// These fit cut to the filter signature, each with its own tag and byte; the descriptor in the
// first argument is not used.
int cut_c(int, dtu_link* l, uint8_t* d, int n) { return cut('C', 'c', l, d, n); }
int cut_v(int, dtu_link* l, uint8_t* d, int n) { return cut('V', 'v', l, d, n); }
int cut_g(int, dtu_link* l, uint8_t* d, int n) { return cut('G', 'g', l, d, n); }

TEST_F(SerialRx, FilterChainOrderConditionsAndLink)
{
    dtu_filter_register(DTU_FILTER_CFG, cut_c);
    dtu_filter_register(DTU_FILTER_IEC101, cut_v);
    dtu_filter_register(DTU_FILTER_GPS101, cut_g);
    struct Case {
        const char* name;
        // These switch the second and third filter on; the configuration filter has no switch here
        // and runs in every row. A filter that is off leaves its byte in the chunk, as the v in
        // the third row shows.
        int velkan, gps101;
        const char* chunk;
        std::vector<std::string> calls;
        std::vector<std::string> cached;
    } cases[] = {
        {"only the configuration filter by default", 0, 0, "acvg", {"C:acvg"}, {"avg"}},
        {"all three in order", 1, 1, "acvg", {"C:acvg", "V:avg", "G:ag"}, {"a"}},
        {"gps filter alone", 0, 1, "cvg", {"C:cvg", "G:vg"}, {"v"}},
        {"a chunk cut to nothing stops at once", 1, 1, "cc", {"C:cc"}, {}},
    };
    open_ports("1024", "10");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dtu_self().cfg.config_velkangps = c.velkan;
        dtu_self().cfg.gps_dtu_101 = c.gps101;
        filter_calls.clear();
        // Equal head and tail make the cache empty, so each row sees just its own records.
        dtu_self().cache.head = dtu_self().cache.tail = 0;
        ASSERT_TRUE(p1.write(c.chunk));
        while (static_cast<size_t>(dtu_self().serials[0].rxlen) < strlen(c.chunk)) ASSERT_EQ(pass(), 0);
        clock_advance_ms(11);
        ASSERT_EQ(pass(0), 0);
        EXPECT_EQ(filter_calls, c.calls);
        EXPECT_EQ(cached(), c.cached);
        EXPECT_EQ(dtu_self().serials[0].rxlen, 0);
    }

    // The filters are given the first connected link, once the WAN check
    // of the pass has passed.
    dtu_self().links[1].active = 1;
    // Any value from 0 up counts as connected. Link 0 still has -1 from the set-up, so the search
    // passes over it and finds this one.
    dtu_self().links[1].fd = 99;
    dtu_self().links[1].link_no = 2;
    for (bool wan : {false, true}) {
        dtu_self().wan_passed = wan;
        ASSERT_TRUE(p1.write("x"));
        while (dtu_self().serials[0].rxlen < 1) ASSERT_EQ(pass(), 0);
        clock_advance_ms(11);
        ASSERT_EQ(pass(0), 0);
        EXPECT_EQ(filter_link_seen, wan ? &dtu_self().links[1] : nullptr);
    }
    dtu_self().links[1] = dtu_link{};
}

// The forwarders stand at both ends of the chain: a GGA chunk is taken
// before any filter sees it, RTCM frames only after the filters cut their
// own frames out.
std::vector<std::string> prefix_calls;
// Notes the chunk, then removes a leading ## and returns the shorter length: ##plain goes from 7
// bytes to 5. Chunks without the mark pass unchanged. Source and target overlap, which memmove
// allows.
int strip_prefix(int, dtu_link*, uint8_t* data, int len)
{
    prefix_calls.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    if (len < 2 || data[0] != '#' || data[1] != '#') return len;
    memmove(data, data + 2, static_cast<size_t>(len - 2));
    return len - 2;
}

TEST_F(SerialRx, ForwardersTakeChunksAtBothEndsOfTheFilterChain)
{
    using gnss_testkit::bytes;
    const std::string gga = gnss_testkit::nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    const bytes frame = gnss_testkit::rtcm1005(2003, 11111111, 22222222, 33333333);
    const std::string rtcm(frame.begin(), frame.end());
    struct Case {
        const char* name;
        // Turns on one forwarder per row: GGA when true, RTCM when false.
        bool gga_mode;
        std::string chunk;
        std::vector<std::string> filtered;  // what the service filter saw
        std::vector<std::string> cached;
        bytes to_service;                   // the GNSS service's one connection
    } cases[] = {
        {"GGA taken before the filters", true, "##" + gga, {}, {}, {}},
        {"no GGA: filtered and cached", true, "##plain", {"##plain"}, {"plain"}, {}},
        {"RTCM taken after the filters", false, "##" + rtcm, {"##" + rtcm}, {}, {}},
        {"no RTCM: filtered and cached", false, "##plain", {"##plain"}, {"plain"}, {}},
    };
    // The service gets four bytes ahead of the payload, beginning with 1 for GGA and 3 for RTCM.
    // The payload itself comes without the ##, even for GGA, where the filter that strips it was
    // not called.
    cases[0].to_service = {1, 0, 0, 0};
    cases[0].to_service.insert(cases[0].to_service.end(), gga.begin(), gga.end());
    cases[2].to_service = {3, 0, 0, 0};
    cases[2].to_service.insert(cases[2].to_service.end(), frame.begin(), frame.end());

    dtu_filter_register(DTU_FILTER_CFG, strip_prefix);
    open_ports("1024", "10");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and before the chunk is written, so the listener is there when
        // the forwarder delivers and sees that row's connection alone.
        gnss_testkit::GnssListener gnss(root.path("/tmp/dodtu"), c.gga_mode);
        dtu_self().cfg.fwd_gga = c.gga_mode;
        dtu_self().cfg.fwd_rtcm = !c.gga_mode;
        prefix_calls.clear();
        dtu_self().cache.head = dtu_self().cache.tail = 0;
        ASSERT_TRUE(p1.write(c.chunk));
        while (static_cast<size_t>(dtu_self().serials[0].rxlen) < c.chunk.size()) ASSERT_EQ(pass(), 0);
        clock_advance_ms(11);
        ASSERT_EQ(pass(0), 0);
        EXPECT_EQ(prefix_calls, c.filtered);
        EXPECT_EQ(cached(), c.cached);
        // Rows without a delivery are judged by the filter calls and the cache alone.
        if (!c.to_service.empty()) {
            auto conns = gnss.connections(1);
            ASSERT_EQ(conns.size(), 1u);
            EXPECT_EQ(conns[0], c.to_service);
        }
    }
}

TEST_F(SerialRx, DownlinkReadsAreChunksAndItsEndFreesPortOne)
{
    int port = rtest::free_tcp_port();
    root.nvram_set("dtu_downlink_port", std::to_string(port));
    root.enter();
    dtu_self().inst = 1;
    dtu_self().cfg.downlink_mode = 1;
    // The cache is allocated here because this test does not go through open_ports.
    ASSERT_EQ(dtu_cache_alloc(), 0);
    int lfd = downlink_server_open();
    ASSERT_GT(lfd, 0);
    rtest::Conn peer = rtest::tcp_connect(port, 5000);
    ASSERT_EQ(downlink_accept(lfd), 0);

    ASSERT_TRUE(peer.send("one read"));
    // The clock is not advanced at all: a downlink read counts as a complete chunk at once.
    for (int i = 0; i < 50 && cached().empty(); i++) ASSERT_EQ(pass(), 0);
    EXPECT_EQ(cached(), std::vector<std::string>{"one read"}) << "no silence needed in downlink mode";

    peer.close();
    // The closed peer makes the socket readable with a read of 0 bytes. The receive step then
    // closes the descriptor and sets it to -1, yet returns 0, so a lost downlink does not end the
    // run.
    for (int i = 0; i < 50 && dtu_self().serials[0].fd >= 0; i++) ASSERT_EQ(pass(), 0);
    EXPECT_EQ(dtu_self().serials[0].fd, -1);
    EXPECT_TRUE(root.wait_log("Down link Disconnected", 3000));
    close(lfd);
}

}  // namespace
