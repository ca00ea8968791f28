// The user-space watchdog: a periodic job proves the system still schedules
// work by kicking it.  The kick writes the uptime (whole seconds) into
// /tmp/.usr_wdg, which the board's watchdog service watches; under a private
// root it is also recorded as the command "usr_wdg".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void usr_wdg(void);
#ifdef __cplusplus
}
#endif
