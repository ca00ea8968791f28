// The WAN device and the LAN neighbour table.
#pragma once
#include <cstddef>

#ifdef __cplusplus
extern "C" {
#endif

// Kernel interface name of the current WAN (volatile key wan_iface, kept by
// the platform); "" when none.
const char* get_wan_face(void);

// MAC address the neighbour table (/proc/net/arp) holds for the IPv4 address
// ip, as the kernel writes it ("00:11:22:aa:bb:cc"); incomplete entries do
// not count.  0 and the text in mac (size len), or -1 and "".
int get_mac_from_ip(const char* ip, char* mac, size_t len);

#ifdef __cplusplus
}
#endif
