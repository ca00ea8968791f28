// Commands, rc actions and the reboot request.  Under a private root no
// command runs on the host: each is appended to $ROUTER_ROOT/var/log/commands
// (one line per command, arguments separated by single blanks; a shell line
// from sysprintf is written as "sh -c <line>"), and if $ROUTER_ROOT/bin/<name>
// is executable that stand-in runs instead.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Format a shell command line, run it and wait.  Only for fixed texts and
// numbers: values from settings or the wire go through _eval.
int sysprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Run a NULL-ended argument vector and wait; returns the exit status or -1.
int _eval(const char* const argv[]);

// Non-zero while an rc action is in progress.
int check_action(void);

// The reboot request: log reason (it starts with "Reboot: ") at priority 4;
// with an rc action in progress log "Action nothing to do..." and stop;
// otherwise "startservice run_rc_shutdown", {"sync"}, {"event","1","1","15"}.
void reboot_request(const char* reason);

// Daemon start: fork; the parent exits 0; on failure perror("fork failed"), exit(1).
void daemon_start(void);

// Send a signal to process `pid` (init is 1).  Under a private root the
// signal is recorded as "kill -<SIGNAME> <pid>" and sent only to processes
// started under the same root.
int router_kill(int pid, int sig);

// Process by name: pid of a running process called name, or negative.
int pidof(const char* name);

#ifdef __cplusplus
}
#endif

// Retry loop of a daemon body: while enable_key is not "0", run body up to
// max_runs times, logging try_fmt ("DTU try %d/%d") at 6 and waiting
// wait_s seconds after each; then send reboot_reason every 10 s.  Returns 0
// once the key is "0".
int run_retry(const char* enable_key, int max_runs, int wait_s, const char* try_fmt,
              const char* reboot_reason, int (*body)());
