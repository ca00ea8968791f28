/*
 * Wraps the IPv4 socket calls so that a failing step is reported through the return value and, in
 * most functions, logged with the caller's own text. sock_listen and sock_connect hold the new
 * socket in a unique_fd, so an early return closes it, and release() hands it over at the end. A
 * non-blocking connect takes two calls: sock_connect starts it, and sock_connect_result tells how
 * it ended once the socket is writable.
 */
#include "common/platform/sock.h"

#include "common/platform/log.h"
#include "common/platform/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>

namespace {

// Logs a failed step with the error number it is given; errno is kept for
// the caller.
void step_failed(const sock_texts& t, const sock_step_text& step, int err)
{
    if (step.fmt) {
        logmsg(t.pri, step.fmt, err);
    }
    if (step.perror_text) {
        // Set again because perror reads errno, which the logging may have changed; the last line
        // of the function restores it after perror too.
        errno = err;
        std::perror(step.perror_text);
    }
    errno = err;
}

// -1 after logging the step; the descriptor owner closes the socket.
int fail(const sock_texts& t, const sock_step_text& step)
{
    step_failed(t, step, errno);
    return -1;
}

bool parse_addr(const char* text, in_addr* out)
{
    if (!text) {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, text, out) == 1;
}

int set_reuseaddr(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace

int sock_set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    if (fl & O_NONBLOCK) return 0;
    // The flags just read are passed back with the new one added, since F_SETFL replaces the whole
    // set.
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int sock_listen(const sock_listen_opts& o, const sock_texts& t, sockaddr_in* bound)
{
    unique_fd s(socket(AF_INET, o.type | SOCK_CLOEXEC, 0));
    if (!s) return fail(t, t.socket);
    // Has to come before bind, which is where the option takes effect.
    if (o.reuseaddr && set_reuseaddr(s.get()) < 0) return fail(t, t.reuseaddr);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!parse_addr(o.bind_addr, &addr.sin_addr)) {
        // inet_pton sets no errno for a malformed text, so EINVAL is supplied here.
        step_failed(t, t.bad_addr, EINVAL);
        return -1;
    }
    // A port outside the range is refused, never wrapped into another port.
    if (o.port < (o.any_port ? 0 : 1) || o.port > 65535) {
        // Without this check the cast below would turn 65537 into port 1. Port 0 gets past it only
        // with any_port.
        errno = EINVAL;
        return fail(t, t.bind);
    }
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return fail(t, t.bind);
    if (o.type == SOCK_STREAM && listen(s.get(), o.backlog) < 0) return fail(t, t.listen);
    if (o.nonblock && sock_set_nonblock(s.get()) < 0) return fail(t, t.nonblock);
    if (bound) {
        socklen_t len = sizeof *bound;
        // If the lookup fails the caller gets the address asked for, in which a port left to the
        // kernel is still 0.
        if (getsockname(s.get(), reinterpret_cast<sockaddr*>(bound), &len) < 0) *bound = addr;
    }
    return s.release();
}

int sock_connect(const sock_connect_opts& o, const sock_texts& t, sockaddr_in* local)
{
    unique_fd s(socket(AF_INET, o.type | SOCK_CLOEXEC, 0));
    if (!s) return fail(t, t.socket);
    if (o.reuseaddr && set_reuseaddr(s.get()) < 0) return fail(t, t.reuseaddr);
    if (o.bind) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        if (!parse_addr(o.bind_addr, &me.sin_addr)) {
            step_failed(t, t.bad_addr, EINVAL);
            return -1;
        }
        if (o.bind_port < 0 || o.bind_port > 65535) {
            errno = EINVAL;
            return fail(t, t.bind);
        }
        me.sin_port = htons(static_cast<uint16_t>(o.bind_port));
        if (bind(s.get(), reinterpret_cast<const sockaddr*>(&me), sizeof me) < 0) return fail(t, t.bind);
    }
    // Set before connect, so that a TCP connect returns at once with EINPROGRESS, which counts
    // below as started and not as failed.
    if (o.nonblock && sock_set_nonblock(s.get()) < 0) return fail(t, t.nonblock);
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&o.peer), sizeof o.peer) < 0 &&
        errno != EINPROGRESS)
        return fail(t, t.connect);
    if (local) {
        socklen_t len = sizeof *local;
        if (getsockname(s.get(), reinterpret_cast<sockaddr*>(local), &len) < 0) *local = sockaddr_in{};
    }
    return s.release();
}

int sock_connect_result(int fd, const sock_texts& t)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the outcome should be asked for once and remembered by
    // the caller.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail(t, t.so_error_call);
    if (err != 0) {
        step_failed(t, t.so_error, err);
        return -1;
    }
    return 0;
}

int sock_accept(int listen_fd, sockaddr_in* peer, bool nonblock, const sock_texts& t)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Both flags are applied by the call itself, so there is no moment in which another thread
    // could fork and exec with the descriptor still inheritable.
    int s = accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len,
                    SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0));
    if (s < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        return fail(t, t.accept);
    }
    // Reached on success only; after -1 or -2 the caller's *peer is unchanged.
    if (peer) *peer = from;
    return s;
}

int sock_keepalive(int fd, int idle_s, int interval_s, int count, const sock_texts& t)
{
    int rc = 0;
    // rc is captured by reference, so one failure is remembered even when the later options
    // succeed.
    auto opt = [&](int level, int name, int value, const sock_step_text& step) {
        if (setsockopt(fd, level, name, &value, sizeof value) < 0) {
            step_failed(t, step, errno);
            rc = -1;
        }
    };
    opt(SOL_SOCKET, SO_KEEPALIVE, 1, t.keepalive);
    opt(IPPROTO_TCP, TCP_KEEPIDLE, idle_s, t.keepidle);
    opt(IPPROTO_TCP, TCP_KEEPINTVL, interval_s, t.keepintvl);
    opt(IPPROTO_TCP, TCP_KEEPCNT, count, t.keepcnt);
    return rc;
}

int sock_resolve(const char* host, int port, sockaddr_in* out, int* resolver_err)
{
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    if (resolver_err) *resolver_err = 0;
    if (port < 0 || port > 65535 || !host) {
        if (resolver_err) *resolver_err = EAI_SERVICE;
        return -1;
    }
    out->sin_port = htons(static_cast<uint16_t>(port));
    // A dotted address is settled here without asking the resolver.
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type; the
    // address itself is not tied to TCP.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // With EAI_SYSTEM the cause is in errno, which is read before freeaddrinfo could change
        // it.
        if (resolver_err) *resolver_err = rc == EAI_SYSTEM ? errno : rc;
        if (res) freeaddrinfo(res);
        return -1;
    }
    // Takes the address of the first result only. No service name was given, so the result carries
    // no port, and out already holds the wanted one. AF_INET in the hints makes the cast valid.
    out->sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 1;
}

int sock_local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // A socket of another address family gives -1; an IPv4 socket not yet bound gives 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}
