/*
 * Timed reads and writes on plain descriptors, each built on poll so that a test waits for its
 * peer without spinning. The readers loop over wait_readable and read_once, which appends to the
 * caller's buffer, and differ in when they stop: at a byte count, after a silent spell, at a
 * deadline, or once nothing is pending. Nothing is kept between calls, and bytes taken by one call
 * are gone for the next.
 */
#include "tests/support/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace rtest {

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point deadline_after(int ms) { return clock_type::now() + std::chrono::milliseconds(ms); }

int ms_left(clock_type::time_point deadline)
{
    // The cast drops fractions, so 0.9 ms left becomes 0 and the next poll checks without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One read of at most `want` bytes appended to out: >0 bytes read, 0 end of
// stream or error, -1 nothing there after all (EAGAIN) or interrupted.
ssize_t read_once(int fd, bytes& out, size_t want)
{
    uint8_t buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, want));
    if (r < 0) return (errno == EINTR || errno == EAGAIN) ? -1 : 0;
    out.insert(out.end(), buf, buf + r);
    return r;
}

}  // namespace

bytes to_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }
std::string to_string(const bytes& b) { return std::string(b.begin(), b.end()); }

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool wait_readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // poll also reports hang-ups and errors unasked; they count as readable, and the read that
        // follows finds the end.
        return r > 0;
    }
}

bool read_exact(int fd, bytes& out, size_t n, int timeout_ms)
{
    out.clear();
    auto deadline = deadline_after(timeout_ms);
    while (out.size() < n) {
        if (!wait_readable(fd, ms_left(deadline))) return false;
        // Asks only for what is missing, so later bytes stay queued: with n = 10 and 4 held, at
        // most 6 are read. A -1 goes round again under the same deadline.
        if (read_once(fd, out, n - out.size()) == 0) return false;
    }
    return true;
}

bytes read_upto(int fd, size_t n, int idle_ms)
{
    bytes out;
    while (out.size() < n) {
        // The wait starts afresh after each piece: with idle_ms 100, pieces 50 ms apart keep the
        // loop going.
        if (!wait_readable(fd, idle_ms)) break;
        if (read_once(fd, out, n - out.size()) == 0) break;
    }
    return out;
}

bytes read_for(int fd, int timeout_ms)
{
    bytes out;
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        int left = ms_left(deadline);
        // Checking left first ends the loop at the deadline even when a steady sender keeps fd
        // readable.
        if (left <= 0 || !wait_readable(fd, left)) break;
        if (read_once(fd, out, SIZE_MAX) == 0) break;
    }
    return out;
}

bytes drain(int fd)
{
    bytes out;
    while (wait_readable(fd, 0)) {
        if (read_once(fd, out, SIZE_MAX) <= 0) break;
    }
    return out;
}

std::vector<bytes> drain_datagrams(int fd)
{
    std::vector<bytes> out;
    while (wait_readable(fd, 0)) {
        uint8_t buf[65536];
        // MSG_DONTWAIT keeps a blocking socket from hanging here if the datagram poll saw is gone.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

bool quiet(int fd, int grace_ms) { return !wait_readable(fd, grace_ms); }

bool write_all(int fd, const uint8_t* p, size_t len)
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

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace rtest
