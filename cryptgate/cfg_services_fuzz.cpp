// The gateway's configuration services run on a serial chunk in the order
// of the downlink service: the TAG scan leaves the chunk as it was, the
// GPS-101 and parameter services only shorten it, and every reply written
// is one whole frame of its kind.
#include "cryptgate/cfg_services.h"

#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "services/cfg_protocol.h"
#include "services/gps101.h"
#include "services/param_service.h"
#include "services/svc_fuzzkit.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

namespace {

struct timeval fuzz_now = {1000, 0};
void now(struct timeval* tv) { *tv = fuzz_now; }
void no_sleep(int) {}

uint8_t sum(const uint8_t* d, int n)
{
    uint8_t s = 0;
    for (int i = 0; i < n; ++i) s = static_cast<uint8_t>(s + d[i]);
    return s;
}

int check_reply(int, void*, const uint8_t* d, int n)
{
    static const uint8_t confirm[6] = {0x10, 0x00, 0x01, 0x00, 0x01, 0x16};
    static const uint8_t cfg_head[4] = {0xAA, 0x55, 0xAA, 0x55};
    if (n == 6 && std::memcmp(d, confirm, 6) == 0) return n;
    if (n >= 9 && std::memcmp(d, cfg_head, 4) == 0) {
        const int data = d[5] << 8 | d[6];
        if (data > 1011 || n != data + 9 + (d[4] == 0x82 ? CFG_VERSION_LEN : 0)) std::abort();
        return n;
    }
    if (n >= 6 && (d[0] == 0x68 || d[0] == 0x88) && d[3] == d[0] && d[1] == d[2] && n == d[1] + 6 &&
        d[n - 1] == 0x16 && d[n - 2] == sum(d + 4, d[1]))
        return n;
    std::abort();
}

bool setup()
{
    if (!svcfuzz::enter_root()) return false;
    nvram_set("dtu_clientmode", "2,dev,60,10.0.0.1,9000,1,,,,0;8,x,30,centre.example,502,1,r,h,n,1;");
    std::ofstream(router_path("/tmp/.rc_action")) << "1\n";  // reboot requests only logged
    return true;
}

}  // namespace

// Input: chunks, each a length byte, a byte of seconds the clock moves on
// before it, and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size > 8192) return 0;
    static param_session session;
    session.~param_session();
    new (&session) param_session;
    svc_host host = *enc_cfg_host();
    host.serial_send = check_reply;
    host.now = now;
    host.sleep_ms = no_sleep;
    host.session = &session;

    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at];
        fuzz_now.tv_sec += data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        std::vector<uint8_t> chunk(data + at, data + at + n);
        at += n;
        const std::vector<uint8_t> before = chunk;
        const int len = static_cast<int>(chunk.size());
        int answered = 0;
        if (cfg_rx_scan(&host, 3, nullptr, chunk.data(), len, &answered) != len || chunk != before) std::abort();
        int left = GpsOnUartRx(&host, 3, nullptr, chunk.data(), len, 1, 0x68);
        if (left < 0 || left > len) std::abort();
        const int rest = CustOnUart101Rx_velkan(&host, 3, nullptr, chunk.data(), left, 1);
        if (rest < 0 || rest > left) std::abort();
    }
    return 0;
}
