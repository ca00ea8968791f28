// Reading, draining and waiting on descriptors, for tests and fuzz rigs that
// play a peer (a pseudo-terminal's master end, a socket pair, a pipe).
// Header-only, so fuzz targets use it without the test library.
//
//   rtest::read_exact(fd, out, n, ms)  exactly n bytes within ms in total
//   rtest::read_upto(fd, n, ms)        up to n bytes (datagrams whole); stops
//                                      once nothing has come for ms
//   rtest::read_for(fd, ms)            whatever arrives within ms
//   rtest::drain(fd)                   what is pending now, without waiting
//   rtest::drain_datagrams(fd)         the pending datagrams, one by one
//   rtest::quiet(fd, ms)               nothing readable within ms
//   rtest::poll_until(ms, pred)        pred() true before the deadline
//
// Every read waits for the descriptor first, so blocking and non-blocking
// descriptors both work; EINTR and EAGAIN are retried.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rtest {

using bytes = std::vector<uint8_t>;

inline bytes to_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }
inline std::string to_string(const bytes& b) { return std::string(b.begin(), b.end()); }
inline bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

namespace io_detail {

using clock_type = std::chrono::steady_clock;

inline int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One read of at most `want` bytes appended to out: >0 bytes read, 0 end of
// stream or an error, -1 nothing there after all (EAGAIN) or interrupted.
inline ssize_t read_once(int fd, bytes& out, size_t want)
{
    uint8_t buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, want));
    if (r < 0) return (errno == EINTR || errno == EAGAIN) ? -1 : 0;
    out.insert(out.end(), buf, buf + r);
    return r;
}

// Datagram and sequenced-packet sockets are read a whole message at a time.
inline bool message_based(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && (type == SOCK_DGRAM || type == SOCK_SEQPACKET);
}

}  // namespace io_detail

// True when fd is readable (or at its end) within timeout_ms.
inline bool wait_readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Exactly n bytes into out within timeout_ms in total; false on timeout or
// end of stream (out then holds what came).
inline bool read_exact(int fd, bytes& out, size_t n, int timeout_ms)
{
    out.clear();
    const auto deadline = io_detail::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        if (!wait_readable(fd, io_detail::ms_left(deadline))) return false;
        if (io_detail::read_once(fd, out, n - out.size()) == 0) return false;
    }
    return true;
}

// Up to n bytes (datagrams are taken whole); each wait for more is at most
// idle_ms.
inline bytes read_upto(int fd, size_t n, int idle_ms)
{
    bytes out;
    const bool whole = io_detail::message_based(fd);
    while (out.size() < n) {
        if (!wait_readable(fd, idle_ms)) break;
        if (io_detail::read_once(fd, out, whole ? SIZE_MAX : n - out.size()) == 0) break;
    }
    return out;
}

// Everything that arrives within timeout_ms (stops early at end of stream).
inline bytes read_for(int fd, int timeout_ms)
{
    bytes out;
    const auto deadline = io_detail::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = io_detail::ms_left(deadline);
        if (left <= 0 || !wait_readable(fd, left)) break;
        if (io_detail::read_once(fd, out, SIZE_MAX) == 0) break;
    }
    return out;
}

// Everything readable right now; on a datagram socket the datagrams joined.
inline bytes drain(int fd)
{
    bytes out;
    while (wait_readable(fd, 0)) {
        if (io_detail::read_once(fd, out, SIZE_MAX) <= 0) break;
    }
    return out;
}

// The datagrams readable right now, each as it came (empty ones included).
inline std::vector<bytes> drain_datagrams(int fd)
{
    std::vector<bytes> out;
    while (wait_readable(fd, 0)) {
        uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

// True when nothing becomes readable within grace_ms.
inline bool quiet(int fd, int grace_ms = 100) { return !wait_readable(fd, grace_ms); }

// Writes all of p, waiting while a non-blocking descriptor is full.
inline bool write_all(int fd, const uint8_t* p, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pf = {fd, POLLOUT, 0};
            ::poll(&pf, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The whole file ("" when it cannot be read).
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Calls pred every 10 ms until it is true (true) or timeout_ms has passed
// (false); pred is always called at least once.
template <typename Pred>
bool poll_until(int timeout_ms, Pred pred)
{
    const auto deadline = io_detail::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (io_detail::clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace rtest
