// Bytes from the cloud into the channel's receive side: the framing, the
// frame queue, control-frame answers and the reads into a receive buffer.
// The first byte picks the buffer size and how the bytes are cut into reads.
#include "cloudtunnel/ws_memory_io.h"
#include "tests/support/fuzz_root.h"

#include <cstdint>
#include <cstring>

namespace {

// Hands the peer's bytes out in pieces of at most `piece` bytes.
struct ChunkedIo : cttest::MemoryIo {
    size_t piece = 1;
};

ssize_t chunked_recv(CloudChannel* c, uint8_t* buf, size_t len)
{
    auto* m = static_cast<ChunkedIo*>(static_cast<cttest::MemoryIo*>(c->io_user));
    return cttest::mem_recv(c, buf, std::min(len, m->piece));
}

const ws_io_ops kChunkedOps = {chunked_recv, cttest::mem_send, cttest::mem_wait};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/wsframefuzzXXXXXX";
    static bool ok = rtest::fuzz_private_root(root);
    if (!ok || size < 1 || size > 1 << 20) return 0;

    const uint8_t mode = data[0];
    ChunkedIo io;
    io.in.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    io.eof = mode & 0x80;
    io.piece = (mode & 0x40) ? 4096 : 1 + (mode & 0x0f);
    auto* c = new CloudChannel;
    c->io = &kChunkedOps;
    c->io_user = static_cast<cttest::MemoryIo*>(&io);
    if (ws_channel_start_framing(c) != 0) {
        delete c;
        return 0;
    }
    RABuffer rx;
    if (createRABuffer(&rx, (mode & 0x20) ? 64 : 51200) != 0) return 0;

    for (int idle = 0; idle < 2;) {
        int32_t before = rx.write;
        int fin = -1;
        int r = readCloudProxyChannel(c, &rx, &fin);
        if (r == -2) {
            idle++;
            continue;
        }
        idle = 0;
        if (r > 0 && (rx.write - before != r || fin < 0 || fin > 1)) __builtin_trap();
        if (r <= 0 && rx.write != before) __builtin_trap();
        if (r == -1 || fin == 1) resetRAbuffer(&rx);
    }
    if (cloudChannelBufferedBytes(c) < 0) __builtin_trap();
    writeCloudProxyChannel(c, "ack", 3, 10);
    closeCloudProxyChannel(c);
    return 0;
}
