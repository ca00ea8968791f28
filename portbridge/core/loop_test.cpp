// One pass of the instance's loop, driven in-process over loopback sockets.
#include <cerrno>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "core/link_testkit.h"
#include "core/loop.h"
#include "tests/support/harness.h"

namespace {

// The lowest descriptor number free now: the next socket gets it.
int lowest_free_fd()
{
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// A link's unsent tail fails to flush ("write net error 104") and closes
// its socket; in the same pass a UDP client link opens and gets the very
// same descriptor number.  The pass must not then read that new socket as
// if the closed one's readiness were its own: a blocking read there would
// stall the whole instance until the centre sends something.
TEST(LoopPass, SocketOpenedOnAClosedOnesNumberIsNotReadInThatPass)
{
    rtest::PrivateRoot root;
    root.enter();
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("lan_ipaddr", "127.0.0.1");
    linkkit::reset_records();
    dtu_instance& in = dtu_self();
    in.cfg.mode = 1;
    in.cfg.redialtm = 3;
    in.conn_mode = 0;

    rtest::UdpPeer centre;  // link 2's centre: it never sends

    // Link 1: TCP to a centre that took nothing and then reset the
    // connection, with an unsent tail.
    linkkit::tcp_pair pair;
    dtu_link& tcp = in.links[0];
    tcp.active = 1;
    tcp.link_no = 1;
    tcp.fd = pair.sender;
    tcp.trans = &tcp_client_trans;
    tcp.peer = linkkit::loopback(1);
    std::vector<uint8_t> frame(40000, 0x55);
    ASSERT_EQ(0, dtu_net_send(&tcp, frame.data(), static_cast<int>(frame.size())));
    ASSERT_TRUE(dtu_net_pending(&tcp));
    linger lg{1, 0};
    setsockopt(pair.receiver, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(pair.receiver);
    pair.receiver = -1;
    // Its socket on the lowest number in use above every free one, so that
    // closing it makes that number the next one a socket gets.
    const int lowest = lowest_free_fd();
    if (lowest < tcp.fd) {
        ASSERT_EQ(lowest, dup2(tcp.fd, lowest));
        ::close(tcp.fd);
        tcp.fd = lowest;
    }
    const int number = tcp.fd;
    pollfd p{number, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "the reset never arrived";

    // Link 2: a UDP client, due to connect.
    dtu_link& udp = in.links[1];
    udp.active = 1;
    udp.link_no = 2;
    udp.fd = -1;
    udp.trans = &udp_client_trans;
    udp.proto = &PLAIN_ops;
    snprintf(udp.host, sizeof udp.host, "127.0.0.1");
    udp.server_port = centre.port();

    in.loop.tmo = timeval{0, 0};
    auto pass = std::async(std::launch::async, [&in] { return dtu_loop_pass(in); });
    const bool ended = pass.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) centre.send_to(ntohs(udp.local.sin_port), rtest::to_bytes("wake"));
    EXPECT_TRUE(ended) << "the pass blocked on the new link's socket";
    EXPECT_EQ(0, pass.get());
    EXPECT_TRUE(root.wait_log("(1)write net error " + std::to_string(ECONNRESET), 0));  // 131 on MIPS
    EXPECT_TRUE(root.wait_log("(2)UDP Connected", 0));
    EXPECT_EQ(number, udp.fd) << "the case needs the new socket on the closed one's number";
    linkkit::reset_records();
}

}  // namespace
