// Life of a daemon process: going to the background, the signals every
// daemon ignores, and the retry loop around its body.
//
//   int main() {
//       log_open("gnssd");
//       daemon_start();                 // parent exits, child goes on
//       daemon_ignore_signals();
//       return run_retry("gnss_en", 20, 3, "GNSS try %d/%d", "Reboot: GNSS Max try", gnss_main);
//   }
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Fork to the background: the parent exits 0; on failure
// perror("fork failed") and exit(1).  The child goes on.
void daemon_start(void);

#ifdef __cplusplus
}
#endif

// The signals a daemon never acts on: SIGHUP, SIGCHLD (children are reaped
// by the kernel), SIGINT and SIGPIPE (a write to a closed peer fails with
// EPIPE instead).  Commands run through rc.h go back to the defaults.
void daemon_ignore_signals();

// Retry loop of a daemon body: while enable_key holds a text other than "0"
// (a missing key counts as switched off), run body up to
// max_runs times, logging try_fmt ("DTU try %d/%d") at 6 and waiting
// wait_s seconds after each; then send reboot_reason every 10 s.  Returns 0
// once the key is "0".  Under a private root ROUTER_TIME_SCALE (a factor)
// scales the waits, so a test of twenty failed runs takes a second.
int run_retry(const char* enable_key, int max_runs, int wait_s, const char* try_fmt,
              const char* reboot_reason, int (*body)());
