// The monitor pass of the system check, run in a child process: flashing,
// custom programs, the daemons of the monitor tables, memory, IPsec and the
// watchdog kick.
#pragma once

// True when at least minimum processes match text (any number for 0);
// prints "Find %s which count is %d" or "Can't find %s" on standard output.
bool search_process(const char* text, int minimum);

// A name from /etc/bin that counts as a custom program: after optional
// leading blanks and a sign, only 0-9, a-z, A-Z (at least one).  Names with
// control characters never qualify.
bool custom_program_name(const char* name);

void check_custom_programs();
void check_mons();
void check_mon_oths();
void check_memory();
void check_ipsec();

// The whole pass; returns 1.
int do_mon();
