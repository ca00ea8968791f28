/*
 * Gives tests TCP and UDP endpoints on ports the system picks, so runs side by side need no fixed
 * numbers. TcpListener makes a Conn from an accepted peer and tcp_connect makes one from the
 * calling side; a Conn owns its descriptor and closes it when destroyed. A timed-out accept or
 * connect yields a Conn whose valid() is false, while a listener or UDP socket that cannot be set
 * up aborts the process.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace rtest {

namespace {

using clock_type = std::chrono::steady_clock;

int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int loopback_socket(int type, int* port_out)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind choose a free port; getsockname then reads the choice back.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port_out = ntohs(a.sin_port);
    return fd;
}

}  // namespace

Conn::~Conn() { close(); }

Conn& Conn::operator=(Conn&& o) noexcept
{
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        // Leaves a single owner, so the source's destructor does not close the descriptor too.
        o.fd_ = -1;
    }
    return *this;
}

void Conn::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless; by then the old number could belong to another open file.
    fd_ = -1;
}

bool Conn::send(const bytes& b)
{
    const uint8_t* p = b.data();
    size_t len = b.size();
    while (len > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that would
        // end the test process. send may take only part, hence the loop.
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool Conn::read_exact(bytes& out, size_t n, int timeout_ms) { return rtest::read_exact(fd_, out, n, timeout_ms); }

bytes Conn::read_some(int timeout_ms)
{
    bytes out;
    if (!wait_readable(fd_, timeout_ms)) return out;
    uint8_t buf[65536];
    ssize_t r;
    do {
        // A single successful recv is enough, so the result is whatever chunk is there, not a
        // whole message.
        r = ::recv(fd_, buf, sizeof buf, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) out.assign(buf, buf + r);
    return out;
}

bool Conn::closed(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!wait_readable(fd_, ms_left(deadline))) return false;
        uint8_t buf[4096];
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        // Queued data comes before the 0 that marks the end, so it is read away first. A reset or
        // other error also counts as closed; EAGAIN does not.
        if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
    }
}

TcpListener::TcpListener()
{
    fd_ = loopback_socket(SOCK_STREAM, &port_);
    // The backlog lets peers connect before the test calls accept().
    if (fd_ < 0 || ::listen(fd_, 16) != 0) std::abort();
}

TcpListener::~TcpListener()
{
    if (fd_ >= 0) ::close(fd_);
}

Conn TcpListener::accept(int timeout_ms)
{
    if (!wait_readable(fd_, timeout_ms)) return Conn();
    // Close-on-exec keeps programs started later from holding the connection open. A failure gives
    // -1, which makes an invalid Conn.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return Conn(c);
}

Conn tcp_connect(int port, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each attempt takes a new socket, because the state of one whose connect failed is
        // unspecified.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Conn(fd);
        ::close(fd);
        // The program may not be listening yet.
        if (ms_left(deadline) <= 0) return Conn();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The port is not reserved once the probe socket closes, so use it soon; 0 means none could be
// bound.
int free_tcp_port()
{
    int port = 0;
    int fd = loopback_socket(SOCK_STREAM, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

int free_udp_port()
{
    int port = 0;
    int fd = loopback_socket(SOCK_DGRAM, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

UdpPeer::UdpPeer()
{
    fd_ = loopback_socket(SOCK_DGRAM, &port_);
    if (fd_ < 0) std::abort();
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::send_to(int port, const bytes& b)
{
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ssize_t n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n == static_cast<ssize_t>(b.size());
}

bytes UdpPeer::recv(int timeout_ms, int* from_port)
{
    bytes out;
    if (!wait_readable(fd_, timeout_ms)) return out;
    uint8_t buf[65536];
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (r > 0) out.assign(buf, buf + r);
    // Not reached on a timeout, so an untouched from_port tells "nothing came" from an empty
    // datagram; both return empty bytes.
    if (from_port) *from_port = ntohs(a.sin_port);
    return out;
}

}  // namespace rtest
