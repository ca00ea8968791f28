// Taps for the codec tests: a port that keeps what is sent through it, and
// the uplink as one connected station.
#pragma once

#include "cryptgate/links.h"
#include "cryptgate/pkt.h"

#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct TestPort : enc_port {
    std::vector<std::vector<uint8_t>> sent;
};

// Send operation of a TestPort: keeps the frame, reports it all written.
inline int capture(enc_port* port, enc_buf* b)
{
    static_cast<TestPort*>(port)->sent.emplace_back(b->data.begin() + b->read, b->data.begin() + b->write);
    return b->write - b->read;
}

// The uplink as one connected station (with the given session, which must
// be authenticated to be sent anything): what goes up comes back from read().
struct UplinkTap {
    int sv[2] = {-1, -1};
    explicit UplinkTap(enc_session* session)
    {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        enc_side_clear(&enc_up);
        enc_up.mode = 2;
        enc_link& l = enc_up.links[0];
        l.enabled = 1;
        l.number = 1;
        l.fd = sv[0];
        l.ops = &enc_tcp_accept_ops;
        l.session = session;
    }
    ~UplinkTap()
    {
        enc_up.links[0].session = nullptr;
        ::close(sv[0]);
        ::close(sv[1]);
        enc_side_clear(&enc_up);
    }
    std::vector<uint8_t> read()
    {
        uint8_t b[2048];
        const ssize_t n = ::recv(sv[1], b, sizeof b, MSG_DONTWAIT);
        return std::vector<uint8_t>(b, b + (n > 0 ? n : 0));
    }
};
