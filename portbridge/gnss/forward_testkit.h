// A stand-in for the GNSS service's local socket, for the forwarder tests.
#pragma once
#include "common/platform/crc24q.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gnss_testkit {

using bytes = std::vector<uint8_t>;

// The NMEA checksum of the text between "$" and "*".
inline std::string nmea(const std::string& body, bool lower = false)
{
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, lower ? "*%02x" : "*%02X", sum);
    return "$" + body + tail;
}

// A station-coordinates message (type 1005) as an RTCM3 frame.
inline bytes rtcm1005(int station, int64_t x, int64_t y, int64_t z)
{
    std::vector<bool> bits;
    auto put = [&](int64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((static_cast<uint64_t>(v) >> i) & 1u);
    };
    put(1005, 12), put(station, 12), put(0, 6), put(1, 1), put(0, 1), put(0, 1), put(0, 1);
    put(x, 38), put(0, 1), put(0, 1), put(y, 38), put(0, 2), put(z, 38);
    bytes f = {0xD3, 0x00, static_cast<uint8_t>(bits.size() / 8)};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | bits[i + k]);
        f.push_back(b);
    }
    const uint32_t c = crc24q(f.data(), static_cast<int>(f.size()));
    f.push_back(static_cast<uint8_t>(c >> 16));
    f.push_back(static_cast<uint8_t>(c >> 8));
    f.push_back(static_cast<uint8_t>(c));
    return f;
}

// Plays the GNSS service on $ROUTER_ROOT/tmp/dodtu: records the bytes of
// every connection; in GGA mode it closes a connection after its first read,
// as the service does once it has taken the sentence.
class GnssListener {
public:
    explicit GnssListener(const std::string& path, bool close_after_first)
        : close_after_first_(close_after_first)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~GnssListener()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Waits until `n` connections have ended (the forwarder closed them),
    // then returns their bytes; the bound only keeps a broken run finite.
    std::vector<bytes> connections(size_t n)
    {
        std::unique_lock<std::mutex> g(mu_);
        ended_.wait_for(g, std::chrono::seconds(60), [&] { return done_.size() >= n; });
        return done_;
    }

private:
    // Short polls only so that the destructor is seen; a connection ends
    // when its peer closes it (or after its first read when asked), never
    // because it was quiet for a while.
    void run()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            bytes got;
            while (!stop_) {
                struct pollfd q = {c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                uint8_t buf[4096];
                const ssize_t r = ::read(c, buf, sizeof buf);
                if (r <= 0) break;
                got.insert(got.end(), buf, buf + r);
                if (close_after_first_) break;
            }
            ::close(c);
            {
                std::lock_guard<std::mutex> g(mu_);
                done_.push_back(got);
            }
            ended_.notify_all();
        }
    }

    int fd_ = -1;
    bool close_after_first_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable ended_;
    std::vector<bytes> done_;
};

// Splits a connection's stream into RTCM messages by their own lengths, as
// the service reads them: type (4 bytes), 0xD3, length, payload, CRC.
inline std::vector<bytes> split_rtcm_messages(const bytes& s, bool* clean)
{
    std::vector<bytes> out;
    size_t i = 0;
    *clean = true;
    while (i < s.size()) {
        if (s.size() - i < 7 || !(s[i] == 3 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 0) || s[i + 4] != 0xD3) {
            *clean = false;
            break;
        }
        const size_t len = 4 + 6 + ((s[i + 5] & 3u) << 8 | s[i + 6]);
        if (s.size() - i < len) {
            *clean = false;
            break;
        }
        out.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + len));
        i += len;
    }
    return out;
}

}  // namespace gnss_testkit
