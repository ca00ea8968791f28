// Whole-second waits of the one-shot and polling services (a pass every
// 10 s, a 30 s grace before flashing).  Under a private root the environment
// variable ROUTER_TIME_SCALE (a factor, e.g. "0.001") shortens them, so a test
// of a program that waits minutes runs in moments; the router always waits
// the full time.
#pragma once

void router_sleep(unsigned seconds);
