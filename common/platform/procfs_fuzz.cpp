// Kernel and rc files the platform reads (uptime, meminfo, the neighbour
// table, the rc action file, the liveness stamps' sibling readers): any bytes
// in any of them.
#include "common/platform/action_time.h"
#include "common/platform/netif.h"
#include "common/platform/procfs.h"
#include "tests/support/fuzz_root.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {
void put(const std::string& abs, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(router_path(abs).c_str(), "w");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/procfuzzXXXXXX";
    static bool ready = rtest::fuzz_private_root(root) &&
                        ::mkdir((std::string(root) + "/proc").c_str(), 0755) == 0 &&
                        ::mkdir((std::string(root) + "/proc/net").c_str(), 0755) == 0;
    if (!ready) return 0;
    for (const char* f : {"/proc/uptime", "/proc/meminfo", "/proc/net/arp", "/tmp/.rc_action"}) put(f, data, size);
    (void)proc_uptime_seconds();
    (void)proc_memfree_kb();
    (void)check_action_time();
    char mac[32];
    if (get_mac_from_ip("192.168.1.20", mac, sizeof mac) == 0 && std::strlen(mac) >= sizeof mac) __builtin_trap();
    return 0;
}
