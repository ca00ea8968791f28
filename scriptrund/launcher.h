// The MicroPython launcher: scripts in /etc/exdisk/python/module/ start once
// per launcher start, scripts in /etc/exdisk/python/daemon/ are started again
// whenever no interpreter runs them.
#pragma once

extern const char* const MICROPYPATH_VALUE;

struct scriptrund {
    bool first_pass = true;  // cleared after the first directory that opened
};

// One pass over the script directories; number of interpreters started.
int launcher_pass(scriptrund* sr);

// Daemonises and runs a pass every 10 s; never returns.
[[noreturn]] void python_main();
