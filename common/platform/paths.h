// Every fixed path of the programs goes through router_path().  When the
// environment variable ROUTER_ROOT names a directory (a private root, used by
// tests and bench set-ups), absolute paths are taken below it and commands
// and signals are recorded instead of run on the host.
#pragma once
#include <string>
#include <string_view>

// "/tmp/.dtu_st" -> "$ROUTER_ROOT/tmp/.dtu_st", or unchanged without a root.
std::string router_path(std::string_view abs_path);

// True when a private root is in force (ROUTER_ROOT set and non-empty).
bool router_private_root();

// The private root itself ("" without one).
const std::string& router_root();

// Test hook: read ROUTER_ROOT from the environment again, so one test process
// can move from one private root to the next.  Not for use while other
// threads are running.
void router_root_reset_for_tests();
