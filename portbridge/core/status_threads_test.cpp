// The byte-counter file is rewritten by the loop thread and by the
// UART101NET thread: a reader must only ever see a whole file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/link_testkit.h"
#include "tests/support/harness.h"

namespace {

TEST(StatusFiles, ConcurrentRewritesLeaveWholeFiles)
{
    rtest::PrivateRoot root;
    root.enter();
    linkkit::reset_records();
    for (int i = 0; i < DTU_MAX_LINKS; i++) {
        dtu_link& l = dtu_self().links[i];
        l.active = 1;
        l.link_no = i + 1;
        l.fd = 100 + i;  // never used as a descriptor here
        l.trans = &tcp_server_trans;
    }
    const std::string whole =
        "1-1 TCP netrcv>0 netsend>0\n1-2 TCP netrcv>0 netsend>0\n1-3 TCP netrcv>0 netsend>0\n"
        "1-4 TCP netrcv>0 netsend>0\n1-5 TCP netrcv>0 netsend>0\n";
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, seen{0};
    std::thread reader([&] {
        while (!stop) {
            std::string s = root.read_file("/tmp/.dtupkg1");
            if (s.empty()) continue;
            seen++;
            if (s != whole) torn++;
        }
    });
    auto writer = [] {
        for (int i = 0; i < 300; i++) dtu_write_pkt_stats();
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(0, torn.load()) << "of " << seen.load() << " reads";
    EXPECT_EQ(whole, root.read_file("/tmp/.dtupkg1"));
    for (dtu_link& l : dtu_self().links) l.fd = -1;
    linkkit::reset_records();
}

// Once a loop owns the instance, a rewrite from another thread (the
// parameter server's sends) never reads the loop's records: the loop keeps
// changing its counters meanwhile, and the file still only ever holds what
// the loop wrote.  The thread sanitizer build checks the "never reads".
TEST(StatusFiles, RewriteFromAnotherThreadLeavesTheLoopsRecordsAlone)
{
    rtest::PrivateRoot root;
    root.enter();
    linkkit::reset_records();
    dtu_link& l = dtu_self().links[0];
    l.active = 1;
    l.link_no = 1;
    l.fd = 100;  // never used as a descriptor here
    l.trans = &tcp_server_trans;

    std::atomic<bool> owned{false}, stop{false};
    std::atomic<int> foreign_writes{0};
    std::thread loop([&] {
        dtu_pkt_stats_defer(true);
        dtu_pkt_stats_flush();
        dtu_write_pkt_stats();
        dtu_pkt_stats_flush();
        owned = true;
        for (int i = 1; i <= 2000; i++) {
            l.net_rx = static_cast<uint32_t>(i);
            l.net_tx = static_cast<uint32_t>(2 * i);
            dtu_write_pkt_stats();
            if (i % 100 == 0) dtu_pkt_stats_flush();
        }
        while (foreign_writes < 50) std::this_thread::yield();
        stop = true;
        dtu_pkt_stats_defer(false);
    });
    while (!owned) std::this_thread::yield();
    std::thread other([&] {
        while (!stop) {
            dtu_write_pkt_stats();
            foreign_writes++;
            const std::string s = root.read_file("/tmp/.dtupkg1");
            unsigned rx = 0, tx = 0;
            ASSERT_EQ(2, std::sscanf(s.c_str(), "1-1 TCP netrcv>%u netsend>%u\n", &rx, &tx)) << s;
            EXPECT_EQ(2 * rx, tx) << "a torn or mixed snapshot: " << s;
        }
    });
    loop.join();
    other.join();
    EXPECT_EQ("1-1 TCP netrcv>2000 netsend>4000\n", root.read_file("/tmp/.dtupkg1"));
    l.fd = -1;
    linkkit::reset_records();
}

}  // namespace
