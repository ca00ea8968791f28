// The log gate shared by every daemon.  Before each line of priority P
// (3 error .. 7 debug) the setting syslog_pri_ur is read again; the line is
// written only when its integer value is at least P.  Below 8 it goes to
// syslog(P) under the identity given to log_open(); at 8 and above to the
// console logger.  Under a private root lines go to $ROUTER_ROOT/var/log/messages
// as "<pri> <ident>[<pid>]: <text>" so tests can wait for them: one write()
// per record on an O_APPEND descriptor, the text as given (a trailing "\r\n"
// is kept) and ended by exactly one '\n'; console lines carry "console" in
// place of the priority.  Texts longer than 1023 bytes are cut.
#pragma once
#include <cstddef>
#include <cstdarg>

#ifdef __cplusplus
extern "C" {
#endif

void log_open(const char* ident);  // openlog(ident, LOG_PID|LOG_NDELAY, LOG_DAEMON)
void logmsg(int pri, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vlogmsg(int pri, const char* fmt, va_list ap);
// A line written whatever syslog_pri_ur says (the reboot request's lines and
// "Action nothing to do..."): the same target as logmsg at that priority.
void logmsg_always(int pri, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Console logger of the platform (the gate uses it at 8 and above).
void log_to_console(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Hex dump of bytes to the log (information priority, through the gate):
// 16 bytes a line, "0000: 55 aa ...  U.", at most 2048 bytes, then a line
// "... <n> more bytes not shown".
void DUMP_BUFFER(int length, const void* bytes);

#ifdef __cplusplus
}
#endif
