// Kernel files under /proc that the small services read (uptime, memory,
// the neighbour table).  Under a private root a file placed at
// $ROUTER_ROOT/proc/<name> stands in for the kernel's, so a test can give a
// program any uptime or free memory; without one the kernel's file is read.
#pragma once
#include <string>
#include <string_view>

// "/proc/meminfo" -> "$ROUTER_ROOT/proc/meminfo" when that file exists under
// a private root, else "/proc/meminfo".
std::string proc_path(std::string_view abs_path);

// Whole seconds of /proc/uptime (its first number), or -1 when unreadable.
long proc_uptime_seconds();

// Free memory in kB: the number of the first line of /proc/meminfo that holds
// "MemFree:", or 0 when there is none (or the file cannot be read).
unsigned long proc_memfree_kb();
