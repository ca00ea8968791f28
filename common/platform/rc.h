// Commands, rc actions and the reboot request.
//
// Private root (ROUTER_ROOT set): no command runs on the host.  Each command
// is appended to $ROUTER_ROOT/var/log/commands, one line per command, one
// write() per line (O_APPEND):
//   _eval         the argument vector joined by single blanks ("event 1 1 15")
//   sysprintf     "sh -c " and the formatted line ("sh -c startservice run_rc_shutdown")
//   router_kill   "kill -<SIGNAME> <pid>" ("kill -USR1 1")
//   belled_not    "belled_not <code>"
// Control characters are written as "\n", "\r", "\t" or "\xNN".  When
// $ROUTER_ROOT/bin/<name> is executable (name: the base name of argv[0], or
// the first word of a sysprintf line) that stand-in runs instead and its
// exit status is returned: _eval runs it with the same arguments, sysprintf
// runs the whole line through /bin/sh with PATH=$ROUTER_ROOT/bin alone (the
// host's PATH in ROUTER_HOST_PATH), so every command of a pipeline needs a
// stand-in.
// Without a stand-in a recorded command returns 0.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Format a shell command line, run it and wait.  Only for fixed texts and
// numbers: values from settings or the wire go through _eval.  A line longer
// than 1023 bytes is refused (logged at 3, -1): a cut command could do
// something else than was meant.
int sysprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Run a NULL-ended argument vector and wait; returns the exit status, or -1
// when it could not run or died by a signal.  In a process that ignores
// SIGCHLD the kernel reaps the child and its status is lost: 0 then.
int _eval(const char* const argv[]);

// Non-zero while an rc action is in progress: the integer in /tmp/.rc_action
// (below the private root when there is one); 0 when the file is missing.
int check_action(void);

// Queues an rc action ("*wan": apply the WAN settings again) for init,
// which runs the queue on SIGUSR1.  The action is appended as one line to
// /tmp/.rc_actions; under a private root it is also recorded as
// "addAction <action>".  0, or -1 when it could not be queued.
int addAction(const char* action);

// The reboot request: log reason at priority 4 (whatever syslog_pri_ur
// says, as "Action nothing to do..."), with "Reboot: " put in front
// when it does not start with it ("Serial Pro boot" -> "Reboot: Serial Pro boot");
// with an rc action in progress log "Action nothing to do..." and stop;
// otherwise "startservice run_rc_shutdown", {"sync"}, {"event","1","1","15"}.
void reboot_request(const char* reason);

// Send a signal to process `pid` (init is 1).  Under a private root the
// signal is recorded as "kill -<SIGNAME> <pid>" and sent only to processes
// started under the same root.
int router_kill(int pid, int sig);

// Process by name: pid of a running process whose argv[0] has the base
// name `name`, or negative.  Under a private root only processes started
// under the same root count.
int pidof(const char* name);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#include <string>
// Run a NULL-ended argument vector with its standard output read through a
// pipe into *out (at most max bytes are kept; the rest is read and dropped,
// so the command never blocks on a full pipe).  Returns the exit status, or
// -1 when the command could not start.  Under a private root the command is
// recorded like _eval and only its stand-in runs; without one it gives no
// output and 0.
int eval_output(const char* const argv[], std::string* out, size_t max);
#endif

// daemon_start and run_retry, declared here before the daemon kit had them.
#include "common/platform/daemon.h"
