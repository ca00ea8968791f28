#include "common/platform/netif.h"

#include "common/platform/nvram.h"
#include "common/platform/procfs.h"

#include <cstdio>
#include <cstring>

extern "C" {

const char* get_wan_face(void) { return nvtmp_safe_get("wan_iface"); }

int get_mac_from_ip(const char* ip, char* mac, size_t len)
{
    if (mac && len) mac[0] = '\0';
    if (!ip || !ip[0] || !mac || !len) return -1;
    FILE* f = std::fopen(proc_path("/proc/net/arp").c_str(), "re");
    if (!f) return -1;
    char line[256];
    int rc = -1;
    // "IP address  HW type  Flags  HW address  Mask  Device", header first.
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        char addr[64], hw[64];
        unsigned type = 0, flags = 0;
        if (std::sscanf(line, "%63s %x %x %63s", addr, &type, &flags, hw) != 4) continue;
        if (std::strcmp(addr, ip) != 0 || !(flags & 0x2)) continue;  // ATF_COM: complete
        if (std::strlen(hw) < len) {
            std::strcpy(mac, hw);
            rc = 0;
        }
        break;
    }
    std::fclose(f);
    return rc;
}

}  // extern "C"
