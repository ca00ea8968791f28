// A UART101NET client's reads, cut anywhere, through both services and the
// bytes held between reads: the held tail stays within its bound and is an
// unfinished frame head, every reply is a whole frame, and a request sent
// whole in one read is answered the same when split over many.
#include "core/uart101net.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/gps101.h"

#include "services/svc_fuzzkit.h"

namespace {

std::string info;
std::vector<uint8_t>* replies = nullptr;

int connect_standin()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    (void)!::write(sv[1], info.c_str(), info.size() + 1);
    ::close(sv[1]);
    return sv[0];
}

int net_sink(void*, const uint8_t* d, int n)
{
    if (n == 6) {
        if (std::memcmp(d, "\x10\x00\x01\x00\x01\x16", 6) != 0) std::abort();
    } else if (n < 6 || d[0] != 0x88 || d[3] != 0x88 || d[1] != d[2] || n != d[1] + 6 || d[n - 1] != 0x16) {
        std::abort();
    }
    if (replies) replies->insert(replies->end(), d, d + n);
    return 0;
}
void no_sleep(int) {}
int link_state() { return 3; }

bool setup()
{
    ::setenv("TZ", "UTC", 1);
    return svcfuzz::enter_root();
}

// Feeds the stream in reads of the given sizes (0 ends the list: the rest
// in one read); the replies sent.
std::vector<uint8_t> run(const svc_host& host, const uint8_t* d, size_t n, const uint8_t* cuts, size_t ncuts)
{
    std::vector<uint8_t> out;
    replies = &out;
    dtu_link link{};
    link.fd = 1000;  // open; the sink above stands for the socket
    uart101net_hold h{};
    uint8_t buf[UART101NET_HOLD_MAX + UART101NET_RXBUF];
    size_t at = 0, c = 0;
    while (at < n) {
        size_t want = c < ncuts && cuts[c] ? cuts[c] : n - at;
        ++c;
        if (want > n - at) want = n - at;
        if (want > UART101NET_RXBUF) want = UART101NET_RXBUF;
        std::memcpy(buf, h.data, static_cast<size_t>(h.len));
        std::memcpy(buf + h.len, d + at, want);
        uart101net_take(&host, &link, &h, buf, static_cast<int>(want));
        at += want;
        if (h.len < 0 || h.len > UART101NET_HOLD_MAX) std::abort();
        if (h.len > 0 && (h.data[0] != 0x88 || uart101net_incomplete_tail(h.data, h.len) != 0)) std::abort();
    }
    replies = nullptr;
    return out;
}

}  // namespace

// Input: a length byte and that many bytes of position text, four cut
// sizes, then the client's stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 5 || size > 4096) return 0;
    size_t tl = data[0];
    if (tl > size - 5) tl = size - 5;
    info.assign(reinterpret_cast<const char*>(data + 1), tl);
    for (char& ch : info)
        if (ch == '\0') ch = ' ';
    const uint8_t* cuts = data + 1 + tl;
    const uint8_t* stream = cuts + 4;
    const size_t n = size - 5 - tl;

    svc_host host{};
    host.net_send = net_sink;
    host.link_state = link_state;
    host.gps_pair = true;
    host.gps_connect = connect_standin;
    host.sleep_ms = no_sleep;

    // A lone parameter read (which leaves the session as it was), sent
    // whole and then cut at the given sizes: the same answer.
    const bool lone_read = n >= 15 && stream[0] == 0x88 && stream[3] == 0x88 && stream[1] == stream[2] &&
                           static_cast<size_t>(stream[1]) + 6 == n && stream[4] != 's' && stream[4] != 't' &&
                           stream[4] != 'S' && stream[7] == 0xCA;
    std::vector<uint8_t> whole = run(host, stream, n, nullptr, 0);
    std::vector<uint8_t> cut = run(host, stream, n, cuts, 4);
    if (lone_read && whole != cut) std::abort();
    return 0;
}
