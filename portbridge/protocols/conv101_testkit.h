// Fixture of the converter tests: link 1 is one end of a socketpair served by
// the real TCP server transport and dtu_net_send, serial port 1 is the write
// end of a pipe fed by the real dtu_serial_send; the test reads what the
// converter sent from the other ends.  Sends are synchronous, so everything
// a call sent is readable when it returns.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "protocols/conv101.h"
#include "tests/support/harness.h"

namespace conv101_kit {

using bytes = std::vector<uint8_t>;

// "10 49 01 00 4A 16" -> bytes
inline bytes hex(const std::string& text)
{
    bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        v = v << 4 | static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string text(const bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", x);
        s += buf;
    }
    return s;
}

constexpr conv101_params_rec builtin_params = {1, 2, 2, 2, 2, 2, 2, 3, 0};

class Conv101 : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    dtu_link* link = &dtu_self().links[0];
    int ser_end = -1;  // reads what went to serial port 1
    int net_end = -1;  // the 104 peer's end of the link

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.enter();
        for (dtu_serial& s : dtu_self().serials) {
            std::memset(static_cast<void*>(&s), 0, sizeof s);
            s.fd = -1;
        }
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        ser_end = p[0];
        dtu_self().serials[0].port = 1;
        dtu_self().serials[0].fd = p[1];
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        net_end = sv[1];
        std::memset(static_cast<void*>(link), 0, sizeof *link);
        link->active = 1;
        link->link_no = 1;
        link->fd = sv[0];
        link->connecting_fd = -1;
        link->txq_last = -1;
        link->trans = &tcp_server_trans;
        link->proto = &CONV101_ops;
        dtu_self().inst = 1;
        dtu_self().showpkt = 0;
        CONV101_params = builtin_params;
        CONV101_start(link);
    }

    void TearDown() override
    {
        CONV101_stop(link);
        if (link->fd >= 0) ::close(link->fd);
        link->fd = -1;
        if (dtu_self().serials[0].fd >= 0) ::close(dtu_self().serials[0].fd);
        dtu_self().serials[0].fd = -1;
        ::close(ser_end);
        ::close(net_end);
        root.leave();
    }

    void serial_in(const bytes& b) { CONV101_serial_recv(nullptr, link, b.data(), static_cast<int>(b.size())); }
    void net_in(const bytes& b) { CONV101_net_recv(nullptr, link, b.data(), static_cast<int>(b.size())); }
    std::string serial_out() { return text(rtest::drain(ser_end)); }
    std::string net_out() { return text(rtest::drain(net_end)); }
    bool logged(const std::string& needle) { return root.messages().find(needle) != std::string::npos; }
};

}  // namespace conv101_kit
