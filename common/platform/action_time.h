// Age of the rc action in progress.  The rc system writes /tmp/.rc_action
// when an action begins: "<action> <uptime in seconds at its start>" (the
// first number is what check_action() reports).  A file without the start
// is aged by its modification time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Seconds since the rc action began; 0 when none is in progress.
int check_action_time(void);

#ifdef __cplusplus
}
#endif
