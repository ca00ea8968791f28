// Processes by their command lines, background starts and the liveness
// stamps of the daemons.
//
// A command line is the process's arguments joined by single blanks
// ("micropython /etc/exdisk/python/daemon/app.py").  The calling process
// itself never counts.  Under a private root (paths.h) only processes
// started under the same root are seen or signalled, and every signal is
// recorded in $ROUTER_ROOT/var/log/commands:
//   killall              "killall -<SIGNAME> <name>"
//   stop_process_string  "stop_process_string <name> <text>"
//   eval_nowait          the argument vector joined by blanks (as _eval);
//   eval_detached        only a stand-in $ROUTER_ROOT/bin/<name> is started.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Number of running processes whose command line contains text.
int count_processes(const char* text);

// Sends sig to every process whose argv[0] has the base name `name`;
// number of processes signalled.
int killall(const char* name, int sig);

// Kills (SIGKILL) every process whose command line contains text; name is
// the process name the caller knows it by (for the record).  Number killed.
int stop_process_string(const char* name, const char* text);

// Starts a NULL-ended argument vector in the background (PATH searched) and
// does not wait; the caller reaps it.  Pid, 0 when only recorded, -1 when
// it could not start.
int eval_nowait(const char* const argv[]);

// Starts a NULL-ended argument vector in the background as the shell's "&"
// does, with standard output and error on /dev/null, and leaves nothing to
// reap: the command runs as a grandchild that init adopts.  0 when started
// (or only recorded), -1 when it could not start.
int eval_detached(const char* const argv[]);

// Liveness stamp of a daemon: /tmp/runtm/<name> holds the uptime in whole
// seconds as decimal text.  0, or -1.
int start_process_run(const char* name);

#ifdef __cplusplus
}
#endif
