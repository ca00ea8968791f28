// CustOnUartRx on arbitrary serial chunks with the whole TAG table over a
// seeded settings store: what is left is never longer than the chunk, and
// every reply is a well-formed frame of at most 1024 bytes.
#include "services/cfg_protocol.h"

#include "common/platform/nvram.h"
#include "services/cfg_tags.h"
#include "services/svc_fuzzkit.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

int check_reply(int, void*, const uint8_t* d, int n)
{
    if (n < CFG_OVERHEAD || n > CFG_REPLY_MAX) std::abort();
    if (d[0] != 0xAA || d[1] != 0x55 || d[2] != 0xAA || d[3] != 0x55) std::abort();
    int len = (d[5] << 8) | d[6];
    if (n != len + CFG_OVERHEAD && n != len + CFG_OVERHEAD + CFG_VERSION_LEN) std::abort();
    return 0;
}

int link_state() { return 4; }

bool setup()
{
    if (!svcfuzz::enter_root()) return false;
    nvram_set("dtu_clientmode", "2,dev,60,10.0.0.1,9000,1,,,,0;8,x,30,centre.example,502,1,r,h,n,1;bad,1;");
    nvram_set("dtu_mode", "1");
    nvram_set("dtu_baudrate", "6");
    nvram_set("w1_kponfst", "1.2.3.4");
    nvtmp_set("wan_ipaddr", "10.1.2.3");
    // Reboot requests are only logged: an rc action is always in progress.
    std::ofstream(router_path("/tmp/.rc_action")) << "1\n";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size > 4096) return 0;
    static const svc_host host = {check_reply, nullptr, link_state, nullptr, cfg_tag_table, CFG_TAG_ROWS,
                                  nullptr, 0, true, false, true, nullptr, nullptr, nullptr, nullptr, 0, 0};
    std::vector<uint8_t> chunk(data, data + size);  // exact size: reads past it are caught
    int left = CustOnUartRx(&host, 3, nullptr, chunk.data(), static_cast<int>(chunk.size()));
    if (left < 0 || static_cast<size_t>(left) > size) std::abort();
    return 0;
}
