// IPv4 sockets of the daemons: listen, connect without blocking and its
// completion, resolve, keep-alive, accept.  Each function walks its system
// calls in a fixed order and, when one fails, logs that step's line, closes
// what it opened and returns -1 with errno from the failed call.  Returns
// are integers (a descriptor or -1); nothing throws.  Every socket made
// here is close-on-exec, so a command run through rc.h never inherits one.
//
// The log lines belong to the program (each has its own texts), so they
// are passed in as a sock_texts table: for each step a format that receives
// the error number as its one %d argument, and optionally a perror() text
// written after it.  A step without a format fails silently.
//
//   static const sock_texts srv_texts = {
//       .socket = {"Server errno %d", "Server err"},
//       .reuseaddr = {"Reuseaddr errno %d", "Reuseaddr err"},
//       .bind = {"Bind errno %d", "Bind err"},
//       .listen = {"Listen errno %d", "Listen err"},
//   };
//   sockaddr_in where;
//   int fd = sock_listen({.type = SOCK_STREAM, .port = port, .backlog = 10}, srv_texts, &where);
//
// Step order of sock_listen:  socket, SO_REUSEADDR, bind, listen (TCP), O_NONBLOCK.
// Step order of sock_connect: socket, SO_REUSEADDR, bind address check,
//                             bind, O_NONBLOCK, connect.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

// One step's log line: fmt gets the error number (%d); perror_text, when
// set, is written with perror() after it (the daemons' console trail).
struct sock_step_text {
    const char* fmt = nullptr;
    const char* perror_text = nullptr;
};

struct sock_texts {
    int pri = 3;                       // priority of every line below
    sock_step_text socket{};             // socket()
    sock_step_text reuseaddr{};          // setsockopt(SO_REUSEADDR)
    sock_step_text bad_addr{};           // the bind address is no dotted IPv4 (no %d)
    sock_step_text bind{};               // bind(), also a port outside the range (EINVAL)
    sock_step_text listen{};             // listen()
    sock_step_text nonblock{};           // fcntl(O_NONBLOCK)
    sock_step_text connect{};            // connect() other than EINPROGRESS
    sock_step_text so_error_call{};      // getsockopt(SO_ERROR) itself failed
    sock_step_text so_error{};           // the connect failed: %d is the socket's error
    sock_step_text accept{};             // accept()
    sock_step_text keepalive{};          // setsockopt(SO_KEEPALIVE) (no %d)
    sock_step_text keepidle{};           // TCP_KEEPIDLE (no %d)
    sock_step_text keepintvl{};          // TCP_KEEPINTVL (no %d)
    sock_step_text keepcnt{};            // TCP_KEEPCNT (no %d)
};

struct sock_listen_opts {
    int type = SOCK_STREAM;            // SOCK_STREAM or SOCK_DGRAM
    const char* bind_addr = nullptr;   // dotted IPv4 ("" fails as bad_addr); nullptr: any
    int port = 0;                      // 1..65535; another value fails the bind step with EINVAL
    bool any_port = false;             // port 0 allowed: the kernel picks one (tests)
    int backlog = 10;                  // TCP only
    bool reuseaddr = true;
    bool nonblock = false;
};

// A bound (and for TCP listening) socket, or -1.  *bound (optional) gets
// the address bound, port included.
int sock_listen(const sock_listen_opts& o, const sock_texts& texts, sockaddr_in* bound = nullptr);

struct sock_connect_opts {
    int type = SOCK_STREAM;
    sockaddr_in peer{};
    bool bind = false;                 // bind before connecting
    const char* bind_addr = nullptr;   // with bind: dotted IPv4 ("" fails as bad_addr); nullptr: any
    int bind_port = 0;                 // with bind: 0..65535 (0: the kernel picks)
    bool reuseaddr = false;
    bool nonblock = true;
};

// A socket whose connect has been started (or, for UDP, done), or -1.  A
// non-blocking TCP connect is finished by the caller: select the socket
// for writing, then sock_connect_result.  *local (optional) gets the
// local address.
int sock_connect(const sock_connect_opts& o, const sock_texts& texts, sockaddr_in* local = nullptr);

// Outcome of a non-blocking connect once its socket selects writable:
// 0 connected; -1 failed (errno: the socket's error, logged with
// so_error), or getsockopt itself failed (logged with so_error_call).
// Only an error of exactly 0 counts as connected.
int sock_connect_result(int fd, const sock_texts& texts);

// Accepts one connection: the new descriptor, -1 on an error (logged with
// accept), or -2 when nothing waits (EAGAIN on a non-blocking listening
// socket; not logged).  nonblock: the new socket does not block.  *peer
// (optional) gets the peer's address.
int sock_accept(int listen_fd, sockaddr_in* peer, bool nonblock, const sock_texts& texts);

// TCP keep-alive: on, first probe after idle_s seconds of silence, then
// every interval_s, the connection given up after count unanswered probes.
// Every option is tried; each failure is logged with its line.  0, or -1
// when any failed.
int sock_keepalive(int fd, int idle_s, int interval_s, int count, const sock_texts& texts);

// Makes fd non-blocking: 0, or -1 (not logged).
int sock_set_nonblock(int fd);

// Host name or dotted IPv4 to an address with port (IPv4 only): 0 the text
// was a dotted address, 1 it was looked up, -1 failed.  *resolver_err gets
// the number for the caller's log line on failure: errno when the resolver
// reports a system error, else getaddrinfo's code.  Nothing is logged.
int sock_resolve(const char* host, int port, sockaddr_in* out, int* resolver_err);

// The local port a socket is bound to, or -1.
int sock_local_port(int fd);
