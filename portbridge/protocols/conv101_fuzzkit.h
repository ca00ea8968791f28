// Shared by the converter's fuzz targets.  Input: 8 octets of settings
// (link address, then the seven lengths as signed values, checked as the
// settings load checks them), one octet that sets the size of the pieces the
// rest is fed in, then the bytes of the stream.  Everything the converter
// sends goes through the real senders into a pipe (serial port 1) and a
// socketpair (the link) and must be whole, well-formed frames.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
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
#include "protocols/conv101.h"
#include "tests/support/fuzz_root.h"
#include "tests/support/io.h"

namespace conv101_fuzz {

struct rig {
    int ser_end = -1;
    int net_end = -1;
    dtu_link* link = &dtu_self().links[0];
    std::vector<uint8_t> ser_out, net_out;
};

inline rig& setup()
{
    static rig r;
    static bool done = false;
    if (done) return r;
    done = true;
    // Never touch the host's settings or log: a private root of our own.
    static char dir[] = "/tmp/conv101fuzz.XXXXXX";
    if (!rtest::fuzz_private_root(dir)) std::abort();
    for (dtu_serial& s : dtu_self().serials) {
        std::memset(static_cast<void*>(&s), 0, sizeof s);
        s.fd = -1;
    }
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    r.ser_end = p[0];
    dtu_self().serials[0].port = 1;
    dtu_self().serials[0].fd = p[1];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    r.net_end = sv[1];
    std::memset(static_cast<void*>(r.link), 0, sizeof *r.link);
    r.link->active = 1;
    r.link->link_no = 1;
    r.link->fd = sv[0];
    r.link->connecting_fd = -1;
    r.link->txq_last = -1;
    r.link->trans = &tcp_server_trans;
    r.link->proto = &CONV101_ops;
    dtu_self().showpkt = 0;
    return r;
}

// Every octet sent to the serial ports belongs to a whole fixed or variable
// FT1.2 frame with a correct sum.
inline void check_serial(const std::vector<uint8_t>& b)
{
    const size_t addlen = static_cast<size_t>(CONV101_params.addlen);
    size_t p = 0;
    while (p < b.size()) {
        if (b[p] == 0x10) {
            if (b.size() - p < addlen + 4 || b[p + addlen + 3] != 0x16) std::abort();
            if (ft12_sum(&b[p + 1], static_cast<uint16_t>(addlen + 1)) != b[p + addlen + 2]) std::abort();
            p += addlen + 4;
        } else if (b[p] == 0x68) {
            if (b.size() - p < 6) std::abort();
            const size_t l = b[p + 1];
            if (b[p + 2] != l || b[p + 3] != 0x68 || l < 1 + addlen || b.size() - p < l + 6) std::abort();
            if (ft12_sum(&b[p + 4], static_cast<uint16_t>(l)) != b[p + 4 + l] || b[p + 5 + l] != 0x16) std::abort();
            p += l + 6;
        } else {
            std::abort();
        }
    }
}

// Every octet sent to the network belongs to a whole APDU of length 4-253.
inline void check_net(const std::vector<uint8_t>& b)
{
    size_t p = 0;
    while (p < b.size()) {
        if (b[p] != 0x68 || b.size() - p < 2) std::abort();
        const size_t l = b[p + 1];
        if (l < 4 || l > CONV101_APDU_MAX_L || b.size() - p < l + 2) std::abort();
        p += l + 2;
    }
}

using feed_fn = int (*)(void*, dtu_link*, const uint8_t*, int);

// The dispatchers once more on every frame of a piece, each frame copied to
// a heap block of exactly its length: the receive paths work in a larger
// buffer, where a read past a frame would go unseen.
inline void dispatch_exact(const uint8_t* d, int len, bool serial, dtu_link* link)
{
    for (int p = 0; p < len;) {
        int start = 0;
        uint16_t k = serial ? CONV101_find_variable(d + p, len - p, &start) : CONV101_find_apdu(d + p, len - p, &start);
        if (k == 0) return;
        const uint8_t* f = d + p + start;
        const size_t n = static_cast<size_t>(k - start);
        std::vector<uint8_t> copy(f, f + n);
        if (serial)
            CONV101_dispatch101(copy.data(), nullptr, link);
        else if (n >= 6 && !(copy[2] & 1) && !(copy[4] & 1))
            CONV101_dispatch104(copy.data(), nullptr, link);
        p += k;
    }
}

inline int run(const uint8_t* data, size_t size, feed_fn feed)
{
    rig& r = setup();
    if (size < 9) return 0;
    conv101_params_rec p{};
    p.lkaddr = data[0] | data[0] << 8;
    int32_t* lens[] = {&p.addlen, &p.rsnlen_101, &p.publen_101, &p.ifolen_101,
                       &p.rsnlen_104, &p.publen_104, &p.ifolen_104};
    for (int i = 0; i < 7; ++i) *lens[i] = static_cast<int8_t>(data[1 + i]);
    conv101_check_params(p);
    CONV101_params = p;
    CONV101_start(r.link);  // fresh reassembly state for every input
    const size_t piece = static_cast<size_t>(data[8]) + 1;
    data += 9;
    size -= 9;
    for (size_t off = 0; off < size; off += piece) {
        const size_t n = size - off < piece ? size - off : piece;
        // A copy of exactly the piece, so reading past it is caught.
        std::vector<uint8_t> chunk(data + off, data + off + n);
        feed(nullptr, r.link, chunk.data(), static_cast<int>(chunk.size()));
        dispatch_exact(chunk.data(), static_cast<int>(chunk.size()), feed == CONV101_serial_recv, r.link);
    }
    r.ser_out = rtest::drain(r.ser_end);
    r.net_out = rtest::drain(r.net_end);
    check_serial(r.ser_out);
    check_net(r.net_out);
    CONV101_stop(r.link);
    return 0;
}

}  // namespace conv101_fuzz
