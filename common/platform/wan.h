// WAN state and LED notices.  Under a private root check_wan_link() reads
// $ROUTER_ROOT/tmp/.wan_up ("1" up; a missing file counts as up) and
// belled_not() is recorded in the command record as "belled_not <code>".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
int check_wan_link(void);  // non-zero when the WAN link is up
void belled_not(int code); // 8 WAN up and a link connected, 7 WAN up and none

// WAN link n (1 or 2) up: on the router its volatile key w<n>_wan_ipaddr
// holds an address other than "0.0.0.0"; under a private root the file
// $ROUTER_ROOT/tmp/.wan<n>_up holds "1" (missing or anything else: down).
int wan_is_up(int n);
// Host or net routes through the route command (recorded under a private
// root): route add|del -net <dst> netmask <mask> [gw <gw>] [metric <m>] dev <iface>.
int route_add(const char* iface, int metric, const char* dst, const char* gw, const char* mask);
int route_del(const char* iface, int metric, const char* dst, const char* gw, const char* mask);
// The platform's NAT set-up of a service is in place: the volatile key of
// that name holds a non-zero number.
int nat_ok(const char* name);
#ifdef __cplusplus
}
#endif
