/*
 * Opens, reads, writes and closes the sockets and serial lines the daemon talks over. gps_net_open
 * resolves a host and gives back a connected UDP socket or, through gps_tcp_connect, a TCP one.
 * That descriptor then goes to gps_net_recv and to either gps_net_send, for one direct send, or
 * gps_link_send, which parks what TCP did not take in the caller's tail. No link state is kept
 * here, so callers own descriptor and tail and must pass the same proto the socket was opened
 * with.
 */
#include "gnssd/net.h"

#include "gnssd/gnssd.h"

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/sock.h"
#include "common/platform/wan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kConnectWaitMs = 5000;

// A failed getsockopt call and a pending socket error share one text, so the log alone does not
// tell them apart.
const sock_texts kNetTexts = {
    .pri = 3,
    .socket = {"open net error %d"},
    .nonblock = {"net non_block error %d"},
    .connect = {"connect error %d"},
    .so_error_call = {"getsockopt error %d"},
    .so_error = {"getsockopt error %d"},
    .keepalive = {"enable keepalive fail"},
    .keepidle = {"set keepidle fail"},
    .keepintvl = {"set keepinterval fail"},
    .keepcnt = {"set keepcnt fail"},
};

// close() may overwrite errno, and callers still need the reason the connect failed. The fixed -1
// lets failure paths return this call directly.
int close_keep_errno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace

int gps_wan_up() { return check_wan_link(); }

void gps_set_keepalive(int fd) { sock_keepalive(fd, 60, 30, 5, kNetTexts); }

int gps_udp_socket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) logmsg(3, "open net error %d", errno);
    return fd;
}

int gps_tcp_connect(const struct sockaddr_in* addr)
{
    const int fd = sock_connect({.type = SOCK_STREAM, .peer = *addr, .nonblock = true}, kNetTexts);
    if (fd < 0) return -1;
    struct pollfd pfd = {fd, POLLOUT, 0};
    const uint32_t t0 = clock_now_ms();
    int r;
    for (;;) {
        // The wait is recomputed after each signal: interrupted at 1200 ms, poll gets 3800. The
        // unsigned difference survives a clock wrap, so t0 0xFFFFFF00 and now 0x100 give 512 ms
        // elapsed. A negative timeout would make poll wait forever, hence the clamp to 0.
        const int left = kConnectWaitMs - static_cast<int32_t>(clock_now_ms() - t0);
        r = ::poll(&pfd, 1, left > 0 ? left : 0);
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (r <= 0) {
        logmsg(3, "net select rt %d error %d", r, errno);
        return close_keep_errno(fd);
    }
    // Error and hang-up pass this check too, because sock_connect_result below fetches the actual
    // cause.
    if (!(pfd.revents & (POLLOUT | POLLERR | POLLHUP))) {
        logmsg(3, "net select no %d", errno);
        return close_keep_errno(fd);
    }
    // Writable only means the attempt has ended; a refused connection gets this far as well.
    if (sock_connect_result(fd, kNetTexts) != 0) return close_keep_errno(fd);
    logmsg(6, "Connected");
    gps_set_keepalive(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int gps_net_open(int proto, const char* host, int port, struct sockaddr_in* addr)
{
    int err = 0;
    const int how = sock_resolve(host, port, addr, &err);
    if (how < 0) {
        logmsg(3, "Get host error %d", err);
        return -1;
    }
    if (how == 1) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
        logmsg(6, "Got ip:%s", text);
    }
    if (proto == GPS_PROTO_TCP) return gps_tcp_connect(addr);
    // Connected to its peer: plain writes reach it, and only its datagrams
    // are received.
    return sock_connect({.type = SOCK_DGRAM, .peer = *addr, .nonblock = true}, kNetTexts);
}

ssize_t gps_net_recv(int proto, int fd, void* buf, size_t size)
{
    if (proto == GPS_PROTO_TCP) return ::recv(fd, buf, size, 0);
    return ::recvfrom(fd, buf, size, 0, nullptr, nullptr);
}

ssize_t gps_net_send(int proto, int fd, const void* data, size_t len, const struct sockaddr_in* /*addr*/)
{
    // A UDP link is connected to its peer: a plain send reaches it.
    const int flags = proto == GPS_PROTO_TCP ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_DONTWAIT;
    ssize_t n;
    do {
        // A send that returns -1 with EINTR has queued nothing, so repeating it cannot duplicate
        // data.
        n = ::send(fd, data, len, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t gps_link_send(int proto, int fd, tx_tail* tail, const void* data, size_t len)
{
    // A datagram goes out whole or fails, so UDP never touches the tail.
    if (proto != GPS_PROTO_TCP) return gps_net_send(proto, fd, data, len, nullptr);
    return tx_tail_send(tail, fd, data, len);
}

bool gps_link_busy(int proto, const tx_tail* tail) { return proto == GPS_PROTO_TCP && tx_tail_held(tail); }

int gps_open_serial(const char* path, int baud, int databits, int stopbits, int parity, int flow, int last)
{
    // O_NONBLOCK also keeps open() from waiting for a carrier on the line.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        logmsg(3, "Cannot open %s, %d", path, errno);
        return -1;
    }
    logmsg(7, "%s: %d, Data %d, Stop %d, Parity %d, Flowctrl %d", path, baud, databits, stopbits, parity, flow);
    // The order differs from this function's own parameters: flow and parity come before the data
    // and stop bits. All are ints, so the compiler would not notice a swap.
    at_setup_tty(fd, baud, flow, parity, databits, stopbits, last);
    return fd;
}

void gps_close(int* fd)
{
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}
