// The /tmp/dodtu message handling: a client's byte stream cut into reads,
// in every mode, with the receiver's burst taken from the input too.
//   byte 0: mode (report, NTRIP client of bridge GGA, NTRIP source)
//   byte 1: read size (1..255; 0 = the largest read)
//   bytes 2-3: burst length, then the burst, then the client's stream
#include "gnssd/dodtu.h"

#include "tests/support/fuzz_root.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const uint8_t* g_burst;
int g_burst_len;

int fuzz_burst(gnss_daemon*, uint8_t* buf, int size, int)
{
    if (g_burst_len == 0 || g_burst_len >= size) return -1;
    std::memcpy(buf, g_burst, static_cast<size_t>(g_burst_len));
    return g_burst_len;
}

size_t drain(int fd)
{
    size_t total = 0;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) total += static_cast<size_t>(n);
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        static char root[] = "/tmp/dodtufuzzXXXXXX";
        return rtest::fuzz_private_root(root);
    }();
    (void)once;
    if (size < 4 || size > 8192) return 0;
    static gnss_daemon d;
    d = gnss_daemon{};
    d.read_burst = fuzz_burst;
    switch (data[0] % 3) {
    case 1: d.cfg.mode = GNSS_NTRIP, d.cfg.csmodel = 1, d.cfg.ggamodel = 1; break;
    case 2: d.cfg.mode = GNSS_NTRIP, d.cfg.csmodel = 2; break;
    default: d.cfg.mode = GNSS_REPORT; break;
    }
    const int cut = data[1] ? data[1] : kGpsMsgRead;
    const size_t blen = (data[2] | data[3] << 8) % 1100;
    if (4 + blen > size) return 0;
    g_burst = data + 4;
    g_burst_len = static_cast<int>(blen);
    const uint8_t* stream = data + 4 + blen;
    const size_t slen = size - 4 - blen;

    int client[2], caster[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, client) != 0) return 0;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, caster) != 0) std::abort();
    d.slots[0].fd = client[1];
    d.source_fd = caster[1];
    size_t sent = 0;
    for (size_t at = 0; at < slen; at += static_cast<size_t>(cut)) {
        const size_t n = slen - at < static_cast<size_t>(cut) ? slen - at : static_cast<size_t>(cut);
        const int r = dodtu_take(&d, &d.slots[0], stream + at, static_cast<int>(n));
        sent += drain(caster[0]);
        if (d.answer_len < 0 || d.answer_len > kGpsAnswerSize) std::abort();
        if (d.answer_len > 0 && d.answer[static_cast<size_t>(d.answer_len) - 1] != '\0') std::abort();
        if (d.slots[0].have < 0 || d.slots[0].have > static_cast<int>(d.slots[0].buf.size())) std::abort();
        if (r) break;
    }
    drain(client[0]);
    // Only bytes the client sent reach the caster.
    if (sent > slen) std::abort();
    if (d.gga.len > kGpsGgaMax + 2) std::abort();
    ::close(client[0]);
    ::close(client[1]);
    ::close(caster[0]);
    if (d.source_fd >= 0) ::close(d.source_fd);
    return 0;
}
