// WAN state and LED notices.  Under a private root check_wan_link() reads
// $ROUTER_ROOT/tmp/.wan_up ("1" up; a missing file counts as up) and
// belled_not() is recorded in the command record as "belled_not <code>".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
int check_wan_link(void);  // non-zero when the WAN link is up
void belled_not(int code); // 8 WAN up and a link connected, 7 WAN up and none
#ifdef __cplusplus
}
#endif
