// Board control lines of the router: 2 GNSS receiver power (0 off, 1 on),
// 4 GNSS status line, and the module power, SIM select and crypto-chip reset
// lines of the other programs.
//
// On the router a set is one line "<line> <value>\n" written to the board
// driver's control file /dev/board_io.  Under a private root it is recorded
// in the command record as "io_set <line> <value>" and nothing is written.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// 0, or -1 with errno when the driver refused it.
int io_set(int line, int value);
#ifdef __cplusplus
}
#endif

// Waits of hardware steps (power cycles, settle times) in milliseconds,
// scaled under a private root by ROUTER_TIME_SCALE (a factor, e.g. "0.1"),
// so a test of a receiver search does not sit through 20 s of power cycles.
// The router itself always waits the full time.
int router_scaled_ms(int ms);
void router_sleep_ms(int ms);  // router_scaled_ms(ms), restarted on EINTR
