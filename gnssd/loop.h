// gnssd's start and its single select loop.
#pragma once
#include "gnssd/gnssd.h"

// Everything after the fork: returns the process's exit status (it pauses
// for ever when disabled).
int gnss_run(gnss_daemon* d);
// One pass of the loop; -1 when the loop must end.
int gnss_pass(gnss_daemon* d);
