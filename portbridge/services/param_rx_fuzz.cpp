// The IEC-101 parameter service fed chunk sequences on one session, serial
// and network replies alike, with a hand-driven clock and no pacing: what
// is left is never longer than the chunk, and every reply is one whole
// frame whose length and sum agree.
#include "services/param_service.h"

#include "common/platform/nvram.h"
#include "services/param_table.h"
#include "services/svc_fuzzkit.h"

#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

struct timeval fuzz_now = {1000, 0};

void now(struct timeval* tv) { *tv = fuzz_now; }
void no_sleep(int) {}
int link_state() { return 3; }

int check_frame(const uint8_t* d, int n)
{
    if (n < 18 || d[0] != 0x88 || d[3] != 0x88 || d[1] != d[2] || n != d[1] + 6 || d[n - 1] != 0x16) std::abort();
    if (param_checksum(d + 4, d[1]) != d[n - 2]) std::abort();
    return 0;
}
int serial_sink(int, void*, const uint8_t* d, int n) { return check_frame(d, n); }
int net_sink(void*, const uint8_t* d, int n) { return check_frame(d, n); }

bool setup()
{
    if (!svcfuzz::enter_root()) return false;
    nvram_set("dtu_clientmode", "2,dev,60,10.0.0.1,9000,1,,,,0;8,x,30,centre.example,502,1,r,h,n,1;");
    nvram_set("dtu_mode", "1");
    nvram_set("dtu_cli_redialivl", "30");
    nvram_set("dtu_cli_redialtm", "3");
    std::ofstream(router_path("/tmp/.rc_action")) << "1\n";  // reboot requests only logged
    return true;
}

}  // namespace

// Input: chunks, each a length byte, a step byte (bit 0: network mode,
// bits 1-7: seconds the clock moves on before it) and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size > 8192) return 0;
    static param_session session;
    session.~param_session();
    new (&session) param_session;  // every input starts from a fresh session
    svc_host host{};
    host.serial_send = serial_sink;
    host.net_send = net_sink;
    host.link_state = link_state;
    host.param_table = param_table;
    host.param_rows = PARAM_ROWS;
    host.now = now;
    host.sleep_ms = no_sleep;
    host.session = &session;

    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at];
        int mode = (data[at + 1] & 1) ? 2 : 1;
        fuzz_now.tv_sec += data[at + 1] >> 1;
        at += 2;
        if (n > size - at) n = size - at;
        std::vector<uint8_t> chunk(data + at, data + at + n);
        at += n;
        int left = CustOnUart101Rx_velkan(&host, 3, nullptr, chunk.data(), static_cast<int>(chunk.size()), mode);
        if (left < 0 || static_cast<size_t>(left) > n) std::abort();
    }
    return 0;
}
