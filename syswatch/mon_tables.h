// The monitor tables of the system check: which daemons must run, when, and
// through which rc service they are restarted.
#pragma once

#include <span>

// A row of `mons`: restarted through the rc service of the same name.
struct mon_rule {
    const char* process;   // text matched against the command lines
    int minimum;           // processes needed
    int needs_wan;         // 1: only checked while the WAN is up
    const char* key;       // condition: key holds exactly value
    const char* value;
    int key_in_nvtmp;      // 1: key in the volatile store, 0: nvram
};

// A row of `mon_oths`: checked up to `tries` times, 10 s apart.
struct mon_oth_rule {
    const char* process;   // text matched against the command lines
    const char* service;   // rc service that restarts it
    int tries;
    int minimum;
    int needs_wan;
    const char* key;       // nvram; nullptr: always
    const char* equal;     // the key must hold this (when given)
    const char* differ;    // the key must hold another text (when given)
};

extern const mon_rule mons[4];
extern const mon_oth_rule mon_oths[25];

// Whether a row applies under the current settings.  A missing key neither
// equals nor differs from anything: its row does not apply.
bool mon_applies(const mon_rule& r);
bool mon_oth_applies(const mon_oth_rule& r);
