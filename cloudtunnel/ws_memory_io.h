// A memory transport under the channel, for its tests and fuzz target:
// the peer's bytes come from a string, what the channel sends collects in
// another, up to a limit that the test can raise.
#pragma once
#include "cloudtunnel/ws_channel_internal.h"

#include <cstring>
#include <string>

namespace cttest {

struct MemoryIo {
    std::string in;             // bytes from the peer
    size_t in_off = 0;
    bool eof = false;           // after in: end of stream (else: nothing yet)
    std::string sent;
    size_t take_limit = ~size_t(0);   // total bytes the transport takes
    int waits = 0;              // write-wait steps asked for
    int open_after_waits = -1;  // after this many waits the limit goes away
};

inline ssize_t mem_recv(CloudChannel* c, uint8_t* buf, size_t len)
{
    auto* m = static_cast<MemoryIo*>(c->io_user);
    if (m->in_off >= m->in.size()) return m->eof ? WS_IO_EOF : WS_IO_AGAIN;
    size_t n = std::min(len, m->in.size() - m->in_off);
    memcpy(buf, m->in.data() + m->in_off, n);
    m->in_off += n;
    return ssize_t(n);
}

inline ssize_t mem_send(CloudChannel* c, const uint8_t* buf, size_t len)
{
    auto* m = static_cast<MemoryIo*>(c->io_user);
    size_t room = m->take_limit > m->sent.size() ? m->take_limit - m->sent.size() : 0;
    if (room == 0) return WS_IO_AGAIN;
    size_t n = std::min(room, len);
    m->sent.append(reinterpret_cast<const char*>(buf), n);
    return ssize_t(n);
}

inline int mem_wait(CloudChannel* c, int)
{
    auto* m = static_cast<MemoryIo*>(c->io_user);
    if (++m->waits == m->open_after_waits) m->take_limit = ~size_t(0);
    return 0;
}

inline const ws_io_ops kMemoryOps = {mem_recv, mem_send, mem_wait};

// A channel whose upgrade is done, over m; nullptr when framing fails.
inline CloudChannel* memory_channel(MemoryIo* m)
{
    auto* c = new CloudChannel;
    c->io = &kMemoryOps;
    c->io_user = m;
    if (ws_channel_start_framing(c) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

// An unmasked frame as a server sends it.
inline std::string server_frame(int fin, int opcode, const std::string& payload)
{
    std::string f(1, char((fin ? 0x80 : 0) | opcode));
    size_t n = payload.size();
    if (n < 126) {
        f += char(n);
    } else if (n < 65536) {
        f += char(126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(127);
        for (int i = 7; i >= 0; i--) f += char((uint64_t(n) >> (8 * i)) & 0xff);
    }
    return f + payload;
}

}  // namespace cttest
