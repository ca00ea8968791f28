// Reading, draining and waiting on descriptors, for tests that play a peer
// (a pseudo-terminal's master end, a socket pair, a pipe).
//
//   rtest::read_exact(fd, out, n, ms)  exactly n bytes within ms in total
//   rtest::read_upto(fd, n, ms)        up to n bytes; stops once nothing has
//                                      come for ms (shorter on silence/EOF)
//   rtest::read_for(fd, ms)            whatever arrives within ms
//   rtest::drain(fd)                   what is pending now, without waiting
//   rtest::drain_datagrams(fd)         the pending datagrams, one by one
//   rtest::quiet(fd, ms)               nothing readable within ms
//   rtest::poll_until(ms, pred)        pred() true before the deadline
//
// Every wait polls the descriptor, so blocking and non-blocking descriptors
// both work; EINTR and EAGAIN are retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rtest {

using bytes = std::vector<uint8_t>;
bytes to_bytes(std::string_view s);
std::string to_string(const bytes& b);
bytes cat(bytes a, const bytes& b);

// True when fd is readable (or at its end) within timeout_ms.
bool wait_readable(int fd, int timeout_ms);
// Exactly n bytes into out within timeout_ms in total; false on timeout or
// end of stream (out then holds what came).
bool read_exact(int fd, bytes& out, size_t n, int timeout_ms);
// Up to n bytes; each wait for more is at most idle_ms.
bytes read_upto(int fd, size_t n, int idle_ms);
// Everything that arrives within timeout_ms (stops early at end of stream).
bytes read_for(int fd, int timeout_ms);
// Everything readable right now; on a datagram socket the datagrams joined.
bytes drain(int fd);
// The datagrams readable right now, each as it came (empty ones included).
std::vector<bytes> drain_datagrams(int fd);
// True when nothing becomes readable within grace_ms.
bool quiet(int fd, int grace_ms = 100);
// Writes all of p, waiting while a non-blocking descriptor is full.
bool write_all(int fd, const uint8_t* p, size_t len);
// The whole file ("" when it cannot be read).
std::string slurp(const std::string& path);

// Calls pred every 10 ms until it is true (true) or timeout_ms has passed
// (false); pred is always called at least once.
template <typename Pred>
bool poll_until(int timeout_ms, Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace rtest
