// GpsOnUartRx on arbitrary chunks with an arbitrary position text from the
// GNSS service: what is left is never longer than the chunk, every reply
// fits the 40-byte area, and its sum agrees.
#include "services/gps101.h"

#include "services/svc_fuzzkit.h"

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string info;

// The GNSS service's side: the fuzz's text on a connected socket pair.
int connect_standin()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    (void)!::write(sv[1], info.data(), info.size());
    ::close(sv[1]);
    return sv[0];
}

int check(const uint8_t* d, int n)
{
    if (n == 6) return 0;  // the confirm frame
    if (n < 6 || n > GPS_REPLY_AREA || d[1] != d[2] || d[0] != d[3] || n != d[1] + 6 || d[n - 1] != 0x16) std::abort();
    if (gps_checksum(d + 4, d[1]) != d[n - 2]) std::abort();
    return 0;
}
int serial_sink(int, void*, const uint8_t* d, int n) { return check(d, n); }
int net_sink(void*, const uint8_t* d, int n) { return check(d, n); }

bool setup()
{
    ::setenv("TZ", "UTC", 1);
    return svcfuzz::enter_root();
}

}  // namespace

// Input: a length byte, that many bytes of position text, then the chunk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1 || size > 4096) return 0;
    size_t tl = data[0];
    if (tl > size - 1) tl = size - 1;
    info.assign(reinterpret_cast<const char*>(data + 1), tl);
    std::vector<uint8_t> chunk(data + 1 + tl, data + size);
    svc_host host{};
    host.serial_send = serial_sink;
    host.net_send = net_sink;
    host.gps_pair = true;
    host.gps_connect = connect_standin;
    uint8_t start = (data[0] & 1) ? 0x88 : 0x68;
    int left = GpsOnUartRx(&host, 3, nullptr, chunk.data(), static_cast<int>(chunk.size()), (data[0] & 2) ? 2 : 1, start);
    if (left < 0 || static_cast<size_t>(left) > chunk.size()) std::abort();
    return 0;
}
