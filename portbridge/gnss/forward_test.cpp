// GNSS forwarders against a listener on the private root's /tmp/dodtu that
// plays the GNSS service: it records every connection's bytes, and the RTCM
// bytes are checked by gpsdecode.
#include "gnss/crc24q.h"
#include "gnss/forward.h"
#include "gnss/gga.h"

#include "common/platform/clock.h"
#include "common/platform/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes cat(bytes a, const bytes& b)
{
    for (uint8_t x : b) a.push_back(x);
    return a;
}

// The NMEA checksum of the text between "$" and "*".
std::string nmea(const std::string& body, bool lower = false)
{
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, lower ? "*%02x" : "*%02X", sum);
    return "$" + body + tail;
}

const std::string kGga1 = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
const std::string kGga2 = nmea("GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,");

// A station-coordinates message (type 1005) as an RTCM3 frame.
bytes rtcm1005(int station, int64_t x, int64_t y, int64_t z)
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

TEST(Crc24q, CheckValue)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc24q(digits, 9), 0xCDE703u);
    EXPECT_EQ(crc24q(digits, 0), 0u);
}

TEST(GgaScan, Table)
{
    // A sentence whose checksum digits would be 0x0F when a stray character
    // counted as -1: "*1Z" must not pass for "*0F".
    std::string fifteen = "GPGGA,1,2,3,,";
    uint8_t partial = 0;
    for (char k : fifteen)
        if (k != ',') partial ^= static_cast<uint8_t>(k);
    fifteen += static_cast<char>(partial ^ 0x0F);  // makes the checksum 0x0F
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(fifteen.back()))) << fifteen;
    const struct {
        const char* what;
        std::string chunk;
        std::string want;  // empty: none
    } cases[] = {
        {"one sentence with line end", kGga1 + "\r\n", kGga1},
        {"two sentences: the last wins", kGga1 + "\r\n" + kGga2 + "\r\n", kGga2},
        {"lower-case checksum", nmea(kGga2.substr(1, kGga2.size() - 4), true), nmea(kGga2.substr(1, kGga2.size() - 4), true)},
        {"other bytes around it", "\x7e\x01junk" + kGga1 + "more", kGga1},
        {"bad checksum", kGga1.substr(0, kGga1.size() - 1) + (kGga1.back() == '0' ? "1" : "0"), ""},
        {"bad sentence then good", kGga1.substr(0, kGga1.size() - 2) + "ZZ\r\n" + kGga2, kGga2},
        {"good then bad: the good one stays", kGga2 + "\r\n" + kGga1.substr(0, kGga1.size() - 2) + "00", kGga2},
        {"checksum cut at the chunk end", kGga1.substr(0, kGga1.size() - 1), ""},
        {"star among the last two bytes", kGga1.substr(0, kGga1.size() - 2), ""},
        {"no star", "$GPGGA,123519,4807.038,N,01131.000,E\r\n", ""},
        {"other sentence", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), ""},
        {"non-hex checksum character", "$" + fifteen + "*1Z", ""},
        {"the same with real digits", "$" + fifteen + "*0F", "$" + fifteen + "*0F"},
        {"short", "$GPGGA", ""},
    };
    for (const auto& c : cases) {
        int start = -1;
        const int n = gga_find_last(reinterpret_cast<const uint8_t*>(c.chunk.data()), static_cast<int>(c.chunk.size()), &start);
        if (c.want.empty()) {
            EXPECT_EQ(n, 0) << c.what;
        } else {
            ASSERT_GT(n, 0) << c.what;
            EXPECT_EQ(c.chunk.substr(start, n), c.want) << c.what;
        }
    }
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
    // Waits until `n` connections have ended, then returns their bytes.
    std::vector<bytes> connections(size_t n)
    {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(mu_);
                if (done_.size() >= n) return done_;
            }
            ::usleep(10000);
        }
        std::lock_guard<std::mutex> g(mu_);
        return done_;
    }

private:
    void run()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            bytes got;
            for (;;) {
                struct pollfd q = {c, POLLIN, 0};
                if (::poll(&q, 1, 5000) <= 0) break;
                uint8_t buf[4096];
                const ssize_t r = ::read(c, buf, sizeof buf);
                if (r <= 0) break;
                got.insert(got.end(), buf, buf + r);
                if (close_after_first_) break;
            }
            ::close(c);
            std::lock_guard<std::mutex> g(mu_);
            done_.push_back(got);
        }
    }

    int fd_ = -1;
    bool close_after_first_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<bytes> done_;
};

// Splits a connection's stream into RTCM messages by their own lengths, as
// the service reads them: type (4 bytes), 0xD3, length, payload, CRC.
std::vector<bytes> split_rtcm_messages(const bytes& s, bool* clean)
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

class Forwarders : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gnssfwXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(::mkdir((root_ + "/tmp").c_str(), 0755), 0);
        ::setenv("ROUTER_ROOT", root_.c_str(), 1);
        router_root_reset_for_tests();
        sock_ = router_path("/tmp/dodtu");
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
        ::unsetenv("ROUTER_ROOT");
        router_root_reset_for_tests();
    }
    int gga(const std::string& chunk)
    {
        return dtu_forward_gga(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()));
    }
    int rtcm(const bytes& chunk) { return dtu_forward_rtcm(chunk.data(), static_cast<int>(chunk.size())); }

    std::string root_;
    std::string sock_;
};

TEST_F(Forwarders, GgaSentGivesTheLastSentenceOnly)
{
    GnssListener gnss(sock_, true);
    const uint32_t t0 = clock_now_ms();
    EXPECT_EQ(gga(kGga1 + "\r\n" + kGga2 + "\r\n"), 1);
    // The service's close ends the wait long before its 2 s limit.
    EXPECT_LT(clock_now_ms() - t0, 1900u);
    auto conns = gnss.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0], cat(bytes{1, 0, 0, 0}, text(kGga2)));
}

TEST_F(Forwarders, GgaChunkWithoutSentenceIsNotTaken)
{
    GnssListener gnss(sock_, true);
    EXPECT_EQ(gga(kGga1.substr(0, kGga1.size() - 2) + "00"), 0);
    EXPECT_EQ(gga(nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")), 0);
    EXPECT_TRUE(gnss.connections(0).empty());
}

TEST_F(Forwarders, GgaIsTakenEvenWithoutTheService)
{
    EXPECT_EQ(gga(kGga1), 1);
}

TEST_F(Forwarders, RtcmFramesEachArriveAsTheirOwnMessage)
{
    const bytes f1 = rtcm1005(2003, 11111111, -2222222, 33333333);
    const bytes f2 = rtcm1005(17, -5, 6, 123456789);
    bytes bad = f1;
    bad[8] ^= 0x40;          // payload bit flipped: CRC no longer matches
    bytes truncated(f2.begin(), f2.end() - 4);
    bytes false_start = {0xD3, 0x03, 0xFF};  // length far past the chunk

    GnssListener gnss(sock_, false);
    const struct {
        const char* what;
        bytes chunk;
        int result;
        std::vector<bytes> frames;
    } cases[] = {
        {"one frame", f1, 1, {f1}},
        {"two frames back to back", cat(f1, f2), 1, {f1, f2}},
        {"bad CRC frame before a good one", cat(cat(bad, {0x00, 0x42}), f2), 1, {f2}},
        {"truncated frame at the end", cat(f1, truncated), 1, {f1}},
        {"false start before a frame", cat(false_start, f2), 1, {f2}},
        {"only junk", text("hello, no frames here"), 0, {}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(rtcm(c.chunk), c.result) << c.what;
        auto conns = gnss.connections(++n);  // one connection per chunk
        ASSERT_EQ(conns.size(), n) << c.what;
        bool clean = false;
        auto msgs = split_rtcm_messages(conns.back(), &clean);
        EXPECT_TRUE(clean) << c.what;
        ASSERT_EQ(msgs.size(), c.frames.size()) << c.what;
        for (size_t k = 0; k < msgs.size(); ++k)
            EXPECT_EQ(msgs[k], cat(bytes{3, 0, 0, 0}, c.frames[k])) << c.what << " frame " << k;
    }

    // What reached the service decodes as the stations that were sent.
    bytes stream;
    for (const bytes& conn : gnss.connections(n)) {
        bool clean = false;
        for (const bytes& m : split_rtcm_messages(conn, &clean)) stream = cat(stream, bytes(m.begin() + 4, m.end()));
    }
    const std::string in = root_ + "/rtcm.bin", out = root_ + "/rtcm.json";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), static_cast<long>(stream.size()));
    const std::string cmd = "gpsdecode < " + in + " > " + out + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream json(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(json, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);  // 1 + 2 + 1 + 1 + 1 frames
    for (const std::string& l : lines) EXPECT_NE(l.find("\"type\":1005"), std::string::npos) << l;
    EXPECT_NE(lines[0].find("\"station_id\":2003"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"x\":1111.1111"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("\"station_id\":17"), std::string::npos) << lines[2];
}

TEST_F(Forwarders, RtcmWithoutTheServiceGoesToTheLinks)
{
    EXPECT_EQ(rtcm(rtcm1005(1, 1, 1, 1)), 0);
}

}  // namespace
