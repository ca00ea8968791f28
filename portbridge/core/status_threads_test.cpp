// The byte-counter file is rewritten by the loop thread and by the
// UART101NET thread: a reader must only ever see a whole file.
#include <gtest/gtest.h>

#include <atomic>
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
        dtu_link& l = dtu_links[i];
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
    for (dtu_link& l : dtu_links) l.fd = -1;
    linkkit::reset_records();
}

}  // namespace
