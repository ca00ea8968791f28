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

// Appends text to the file at path (created 0644) with one write() on an
// O_APPEND descriptor, so records of several processes never interleave.
// Missing folders below a private root are created first (see below).
// 0, or -1 with errno.
int router_append_file(const std::string& path, std::string_view text);

// Under a private root: creates the missing folders of path (0755) that lie
// below the root, so a program pointed at an empty root still writes its log
// and status files.  0 when the folder of path exists afterwards; -1 with
// errno otherwise, and always -1 (ENOENT) without a private root or for a
// path outside the root: on the router the folders are the system's.
int router_make_parent_dirs(const std::string& path);

// Under a private root: appends one line to $ROUTER_ROOT/var/log/commands,
// the record of what would have been run on the router.  Control characters
// in the line are written as escapes ("\n", "\r", "\t", "\xNN") so that one
// command is always one line.  No effect without a private root.
void router_record_command(std::string_view line);

// The ROUTER_ROOT in the environment of process pid, trailing slashes
// trimmed as router_root() reads it; "" when it has none or is gone.
std::string router_root_of(int pid);

// True when process pid was started under the same private root as this
// process (its environment holds the same ROUTER_ROOT).  Always false
// without a private root.
bool router_same_root(int pid);
