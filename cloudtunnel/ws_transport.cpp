/*
 * Connects a channel to its server and carries its bytes over a non-blocking socket, bare or under
 * TLS. ws_tcp_connect leaves the socket in c->fd and ws_tls_context the settings in c->ssl_ctx;
 * ws_tls_handshake needs both. From then on bytes move through one of two function tables, which
 * turn socket and OpenSSL results into the same codes for "try later", end of stream and error.
 * The opening steps take an absolute deadline on the ws_now_ms() clock, so several waits can share
 * one time budget.
 */
#include "cloudtunnel/ws_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

// Monotonic, so setting the system time does not move a deadline. The 32-bit value wraps about
// every 49.7 days; compare two readings by their difference only.
uint32_t ws_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

namespace {

int remaining_ms(uint32_t deadline)
{
    // The signed difference survives the wrap: with now at 0xFFFFFFF0 and a deadline of 0x10 it
    // gives 32 ms. It holds for deadlines less than 2^31 ms (about 24 days) ahead.
    int32_t left = int32_t(deadline - ws_now_ms());
    return left > 0 ? left : 0;
}

ssize_t plain_recv(CloudChannel* c, uint8_t* buf, size_t len)
{
    for (;;) {
        ssize_t n = recv(c->fd.get(), buf, len, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return WS_IO_EOF;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WS_IO_AGAIN;
        ws_channel_log(c, WS_LOG_CRITICAL, "socket receive failed: %s", strerror(errno));
        return WS_IO_ERROR;
    }
}

ssize_t plain_send(CloudChannel* c, const uint8_t* buf, size_t len)
{
    for (;;) {
        ssize_t n = send(c->fd.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WS_IO_AGAIN;
        ws_channel_log(c, WS_LOG_CRITICAL, "socket send failed: %s", n < 0 ? strerror(errno) : "nothing taken");
        return WS_IO_ERROR;
    }
}

int fd_wait_writable(CloudChannel* c, int ms)
{
    // A TLS write may first need bytes from the peer. Waiting for POLLOUT alone would then return
    // at once on a writable socket, and the sender would spin without progress.
    pollfd p{c->fd.get(), short(POLLOUT | (c->ssl_write_wants_read ? POLLIN : 0)), 0};
    int r = poll(&p, 1, ms);
    // A time-out and an interrupted wait give 0 as well, so 0 only means "try the send again", not
    // that the socket is writable.
    return r < 0 && errno != EINTR ? -1 : 0;
}

void log_ssl_errors(CloudChannel* c, const char* what)
{
    unsigned long e;
    char text[256];
    bool any = false;
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        ws_channel_log(c, WS_LOG_CRITICAL, "%s: %s", what, text);
        any = true;
    }
    if (!any) ws_channel_log(c, WS_LOG_CRITICAL, "%s", what);
}

ssize_t tls_recv(CloudChannel* c, uint8_t* buf, size_t len)
{
    // SSL_get_error also looks at the thread's error queue; an entry left by an earlier call would
    // make a plain "try later" look like a failure.
    ERR_clear_error();
    // SSL_read takes an int, so a larger len is cut to 1 GiB before the conversion could turn it
    // negative.
    int n = SSL_read(c->ssl, buf, int(len > 0x40000000 ? 0x40000000 : len));
    if (n > 0) return n;
    switch (SSL_get_error(c->ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return WS_IO_AGAIN;
    case SSL_ERROR_ZERO_RETURN:
        return WS_IO_EOF;
    case SSL_ERROR_SYSCALL:
        // A peer that drops the connection without the TLS closing message counts as end of
        // stream, not as an error, provided OpenSSL queued nothing.
        if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET)) return WS_IO_EOF;
        [[fallthrough]];
    default:
        log_ssl_errors(c, "TLS receive failed");
        return WS_IO_ERROR;
    }
}

ssize_t tls_send(CloudChannel* c, const uint8_t* buf, size_t len)
{
    ERR_clear_error();
    c->ssl_write_wants_read = false;
    int n = SSL_write(c->ssl, buf, int(len > 0x40000000 ? 0x40000000 : len));
    if (n > 0) return n;
    switch (SSL_get_error(c->ssl, n)) {
    case SSL_ERROR_WANT_READ:
        c->ssl_write_wants_read = true;
        return WS_IO_AGAIN;
    case SSL_ERROR_WANT_WRITE:
        return WS_IO_AGAIN;
    default:
        log_ssl_errors(c, "TLS send failed");
        return WS_IO_ERROR;
    }
}

}  // namespace

const ws_io_ops ws_io_plain = {plain_recv, plain_send, fd_wait_writable};
const ws_io_ops ws_io_tls = {tls_recv, tls_send, fd_wait_writable};

int ws_wait_fd(int fd, short events, uint32_t deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, remaining_ms(deadline));
        // Also reached when poll reports only an error or hang-up, so 1 does not prove success;
        // the caller's next operation on fd shows which it was.
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int ws_tcp_connect(CloudChannel* c, const char* host, const char* port, uint32_t deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0) {
        ws_channel_log(c, WS_LOG_CRITICAL, "cannot resolve %s:%s: %s", host, port, gai_strerror(rc));
        return -1;
    }
    int result = -1;
    for (addrinfo* a = list; a && result < 0; a = a->ai_next) {
        unique_fd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        int on = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                ws_channel_log(c, WS_LOG_CRITICAL, "connect to %s:%s failed: %s", host, port, strerror(errno));
                continue;
            }
            int w = ws_wait_fd(fd.get(), POLLOUT, deadline);
            int err = 0;
            socklen_t len = sizeof err;
            // A failed connect makes the socket writable too. SO_ERROR holds the real outcome, 0
            // when connected.
            if (w <= 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                ws_channel_log(c, WS_LOG_CRITICAL, "connect to %s:%s failed: %s", host, port,
                               w == 0 ? "timed out" : strerror(err ? err : errno));
                // The deadline is common to all addresses, so the next one would have no time
                // left; after a refusal there may be some.
                if (w == 0) break;
                continue;
            }
        }
        c->fd = std::move(fd);
        result = 0;
    }
    freeaddrinfo(list);
    return result;
}

int ws_tls_context(CloudChannel* c, const char* caFile)
{
    c->ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ssl_ctx) {
        log_ssl_errors(c, "TLS context");
        return -1;
    }
    // A client context does not verify by default: without this the handshake would also succeed
    // with a certificate from an unknown CA.
    SSL_CTX_set_verify(c->ssl_ctx, SSL_VERIFY_PEER, nullptr);
    int ok = (caFile && *caFile) ? SSL_CTX_load_verify_locations(c->ssl_ctx, caFile, nullptr)
                                 : SSL_CTX_set_default_verify_paths(c->ssl_ctx);
    if (ok != 1) {
        log_ssl_errors(c, "cannot load the CA file");
        return -1;
    }
    return 0;
}

int ws_tls_handshake(CloudChannel* c, const char* host, uint32_t deadline)
{
    c->ssl = SSL_new(c->ssl_ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd.get()) != 1) {
        log_ssl_errors(c, "TLS session");
        return -1;
    }
    // Partial writes let SSL_write report fewer bytes than asked, as send() does. The second mode
    // lets a retry pass the same bytes from another address, which OpenSSL otherwise rejects.
    SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The certificate must name the endpoint we dialled: an address text is
    // matched against the IP entries, a name against the DNS entries (and
    // sent as SNI).
    unsigned char addr[sizeof(in6_addr)];
    bool is_ip = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
    if (is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) return -1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(c->ssl, host) != 1 || SSL_set_tlsext_host_name(c->ssl, host) != 1) return -1;
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(c->ssl);
        if (r == 1) return 0;
        int e = SSL_get_error(c->ssl, r);
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) {
            // Read the verify result for the precise cause, such as "hostname mismatch"; the
            // queued OpenSSL errors logged after it are more general.
            long v = SSL_get_verify_result(c->ssl);
            if (v != X509_V_OK)
                ws_channel_log(c, WS_LOG_CRITICAL, "TLS: the cloud's certificate is refused: %s",
                               X509_verify_cert_error_string(v));
            log_ssl_errors(c, "TLS handshake failed");
            return -1;
        }
        int w = ws_wait_fd(c->fd.get(), ev, deadline);
        if (w <= 0) {
            ws_channel_log(c, WS_LOG_CRITICAL, "TLS handshake %s", w == 0 ? "timed out" : "failed");
            return -1;
        }
    }
}
