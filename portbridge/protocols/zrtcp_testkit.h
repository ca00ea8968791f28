// Fixture of the registration-protocol tests: one link of the instance
// connected to the test (the centre's end) through a socket pair, serial
// port 1 a pipe the test reads, a private root for the log and the stores,
// and the hand-driven clock.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform/clock.h"
#include "core/link.h"
#include "core/link_testkit.h"
#include "core/serial.h"
#include "tests/support/harness.h"

namespace zrkit {

using bytes = std::vector<uint8_t>;

inline bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

class LinkTest : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    dtu_link* link = &dtu_self().links[0];
    int centre = -1;     // the centre's end of the link
    int serial_rd = -1;  // what reaches serial port 1
    int serial_wr = -1;

    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        clock_manual(true);
        linkkit::reset_records();
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        serial_rd = p[0];
        serial_wr = p[1];
        plug_serial();
    }

    void plug_serial()
    {
        dtu_self().serials[0].port = 1;
        dtu_self().serials[0].fd = serial_wr;
    }

    // A fresh link for the next case of a table (the serial pipe stays).
    void relink()
    {
        if (centre >= 0) ::close(centre);
        centre = -1;
        linkkit::reset_records();
        plug_serial();
    }

    void TearDown() override
    {
        linkkit::reset_records();
        if (serial_wr >= 0) ::close(serial_wr);
        if (serial_rd >= 0) ::close(serial_rd);
        if (centre >= 0) ::close(centre);
        clock_manual(false);
        root.leave();
    }

    // Sets the link up (without starting the protocol): device id, number,
    // local address and port, and a socket pair toward the test.
    void attach(const dtu_proto_ops* ops, bool tcp, const char* devid = "ABC", const char* local = "192.168.1.2",
                int local_port = 5000)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0, sv), 0);
        link->fd = sv[0];
        centre = sv[1];
        link->active = 1;
        link->link_no = 1;
        link->trans = tcp ? &tcp_server_trans : &udp_client_trans;
        link->proto = ops;
        std::snprintf(link->devid, sizeof link->devid, "%s", devid);
        link->local.sin_family = AF_INET;
        inet_pton(AF_INET, local, &link->local.sin_addr);
        link->local.sin_port = htons(static_cast<uint16_t>(local_port));
    }

    void start() { link->proto->start(link); }
    int tick() { return link->proto->heartbeat(nullptr, link); }
    void feed(const bytes& b) { link->proto->net_recv(nullptr, link, b.data(), static_cast<int>(b.size())); }
    int offer(const bytes& b) { return link->proto->serial_recv(nullptr, link, b.data(), static_cast<int>(b.size())); }
    int state() { return link->proto->state(link); }

    // Everything the centre has received so far (stream: all bytes; datagram:
    // the next datagram).
    bytes sent()
    {
        bytes out;
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::recv(centre, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
            int type = 0;
            socklen_t tl = sizeof type;
            getsockopt(centre, SOL_SOCKET, SO_TYPE, &type, &tl);
            if (type == SOCK_DGRAM) break;
        }
        return out;
    }
    // All datagrams the centre has received so far.
    std::vector<bytes> datagrams() { return rtest::drain_datagrams(centre); }
    // Everything that reached serial port 1 so far.
    bytes serial_out() { return rtest::drain(serial_rd); }
    bool logged(const std::string& needle) { return root.messages().find(needle) != std::string::npos; }
    size_t log_count(const std::string& needle)
    {
        std::string m = root.messages();
        size_t n = 0;
        for (size_t at = m.find(needle); at != std::string::npos; at = m.find(needle, at + 1)) ++n;
        return n;
    }
    // Moves the hand-driven clock so that the millisecond value of "now" is ms.
    void clock_to_ms(uint32_t ms)
    {
        struct timeval now;
        clock_now(&now);
        clock_advance_ms(ms - tv_ms(now));
    }
};

}  // namespace zrkit
