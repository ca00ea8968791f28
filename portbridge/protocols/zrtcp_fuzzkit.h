// Driver shared by the net_recv fuzz targets of the registration protocols:
// a private root (nothing touches the host), one link on a fresh socket pair
// per input, and the input fed as a series of reads.
//
// Input: byte 0 flags (bit 0 stream socket, bit 1 no_escape, bit 2 register
// first), byte 1 seeds the read sizes (bit 7: reads up to a full buffer),
// the rest is what the centre sends.
#pragma once
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/paths.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "tests/support/fuzz_root.h"

namespace zrfuzz {

inline void private_root_once()
{
    static bool done = false;
    static char dir[] = "/tmp/zrfuzz.XXXXXX";
    if (done) return;
    done = true;
    if (!rtest::fuzz_private_root(dir)) std::abort();
    for (dtu_serial& s : dtu_self().serials) s.fd = -1;
}

struct session {
    dtu_link* link = &dtu_self().links[0];
    int centre = -1;

    session(const dtu_proto_ops* ops, bool stream, bool no_escape)
    {
        private_root_once();
        int sv[2];
        if (socketpair(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
        std::memset(link, 0, sizeof *link);
        link->fd = sv[0];
        link->connecting_fd = -1;
        link->txq_last = -1;
        centre = sv[1];
        link->active = 1;
        link->link_no = 1;
        link->trans = stream ? &tcp_server_trans : &udp_client_trans;
        link->proto = ops;
        link->no_escape = no_escape;
        std::strcpy(link->devid, "ABC");
        ops->start(link);
    }
    ~session()
    {
        if (link->proto && link->proto->stop) link->proto->stop(link);
        if (link->fd >= 0) ::close(link->fd);
        dtu_net_drop_pending(link);
        link->fd = -1;
        ::close(centre);
    }
    // Each read is handed over in a buffer of exactly its size, so a
    // protocol that looks past the end of a read trips the sanitizer even
    // where the fuzzer's input goes on.
    void recv(const uint8_t* data, size_t size)
    {
        std::vector<uint8_t> read(data, data + size);
        link->proto->net_recv(nullptr, link, read.data(), static_cast<int>(size));
    }

    // Feeds the payload as reads of 1..64 bytes (seed bit 7 set: 1..2048, the
    // size of the link's read buffer), sizes drawn from the seed; on a
    // datagram link each read is one datagram.
    void feed(const uint8_t* data, size_t size, uint8_t seed)
    {
        uint32_t x = seed | 1u;
        const uint32_t most = (seed & 0x80) ? DTU_NET_RXBUF : 64;
        while (size > 0 && link->fd >= 0) {
            x = x * 1103515245u + 12345u;
            size_t n = 1 + (x >> 16) % most;
            if (n > size) n = size;
            recv(data, n);
            data += n;
            size -= n;
        }
    }
};

}  // namespace zrfuzz
