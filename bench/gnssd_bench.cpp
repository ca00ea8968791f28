// gnssd under load, in one run: 20 local clients on /tmp/dodtu (its whole
// client table): 19 ask for positions as fast as they are answered while the
// 20th, a bridge connection, relays RTCM3 frames to a caster double.  Reports the answer time of the queries
// and the delay each frame adds between the bridge's write and the caster's
// read (median, 99th percentile, maximum).  Target: both p99 under 1 ms.
//
//   build/bench/gnssd_bench [queries per client] [frames]
#include "common/platform/gps.h"
#include "tests/support/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// Stored as /tmp/.gps_nmea before gnssd starts, as one block of RMC, GGA, GSA, GSV and GLL
// sentences closed by a $GPEND line.
const char* const kNmea =
    "$GNRMC,083559.00,A,3958.123456,N,11623.456789,W,0.004,77.52,091226,,,A*57\r\n"
    "$GNGGA,083559.00,3958.12345,N,11623.45678,W,1,08,1.01,499.6,M,48.0,M,,*5B\r\n"
    "$GNGSA,A,3,01,02,03,,,,,,,,,,1.5,1.0,1.1,1*00\r\n"
    "$GNGSA,A,3,11,12,,,,,,,,,,,1.5,1.0,1.1,4*00\r\n"
    "$GPGSV,1,1,02,01,40,083,46,02,17,308,41,1*6A\r\n"
    "$GNGLL,3958.12345,N,11623.45678,W,083559.00,A,A*60\r\n"
    "$GPEND\n";

double us(clk::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes microseconds and prints milliseconds. The vector comes by value, so sorting it leaves the
// caller's samples in the order they were taken.
void report(const char* what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-28s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    // The quantile is the sample at index q * n, rounded down: with 250 samples the median is
    // v[125] and p99 is v[247].
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    std::printf("%-28s n=%zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n", what, v.size(), at(0.5) / 1000.0,
                at(0.99) / 1000.0, v.back() / 1000.0);
}

// An answer ends at its first NUL byte, and whatever follows it in the same chunk is dropped, so a
// caller may have only one query outstanding. The 5 s limit applies to each wait for data, not to
// the whole answer. Silence, a closed connection and a socket error all give false.
bool read_answer(int fd)
{
    char buf[128];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (std::memchr(buf, 0, static_cast<size_t>(n))) return true;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int queries = argc > 1 ? std::atoi(argv[1]) : 500;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 5000;
    constexpr int kClients = 19;  // and the bridge: 20
    constexpr int kFramePayload = 120;

    rtest::PrivateRoot root;
    root.enter();
    rtest::TcpListener caster;
    // The sentences and the settings go in before the daemon is started. The caster double has to
    // be listening by then too, since its port is one of the settings.
    root.write_file("/tmp/.gps_nmea", kNmea);
    root.nvram_set("gps_en", "2");
    root.nvram_set("ntrip_csmodel", "2");
    root.nvram_set("ntrip_serv_ip", "127.0.0.1");
    root.nvram_set("ntrip_serv_port", std::to_string(caster.port()));
    root.nvram_set("ntrip_serv_password", "pw");
    root.nvram_set("ntrip_serv_mountpoint", "BENCH");
    rtest::Program gnssd(root, rtest::binary_path("gnssd"));
    if (!gnssd.start()) return 1;
    rtest::Conn link = caster.accept(10000);
    // The caster's half of the source mount: the daemon connects and sends its request, whose text
    // is not checked, and gets the ICY answer.
    if (!link.valid() || link.read_some(5000).empty() || !link.send("ICY 200 OK\r\n")) {
        std::fprintf(stderr, "no source mount\n");
        return 1;
    }
    // Waits up to 5 s (500 times 10 ms) for the daemon to report the mount, then goes on either
    // way.
    for (int i = 0; i < 500 && root.nvtmp_get("ntripserver_conn") != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Send times of the frames, and the caster's side reading them back.
    std::vector<clk::time_point> sent(static_cast<size_t>(frames));
    std::vector<double> relay;
    // Publishes the send times: sent[k] is written before sent_count becomes k + 1, and the reader
    // touches sent[k] only once the count is above k. Reversing the two stores would let it read a
    // time not yet set.
    std::atomic<int> sent_count{0};
    std::thread reader([&] {
        // 3 bytes of header, 120 of payload and 3 of checksum: 126.
        const size_t frame_len = kFramePayload + 6;
        std::vector<uint8_t> got;
        for (int k = 0; k < frames;) {
            rtest::bytes chunk = link.read_some(2000);
            // An empty read ends the reader, so missing frames show as fewer samples and the join
            // below still returns.
            if (chunk.empty()) break;
            const auto now = clk::now();
            got.insert(got.end(), chunk.begin(), chunk.end());
            // TCP keeps no frame borders, so frames are cut by length and paired with their send
            // times by order alone. A 300 byte chunk on an empty buffer gives two frames with the
            // same arrival time and leaves 48 bytes for the next round.
            while (got.size() >= frame_len && k < frames) {
                while (sent_count.load() <= k) std::this_thread::yield();
                relay.push_back(us(now - sent[static_cast<size_t>(k)]));
                got.erase(got.begin(), got.begin() + static_cast<long>(frame_len));
                ++k;
            }
        }
    });

    std::mutex mu;
    std::vector<double> answers;
    // Holds back the clients already connected until the bridge is open and its message built, so
    // that queries and frames load the daemon together.
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            rtest::Conn conn(gps_user_connect());  // the query rides on the first message
            std::vector<double> mine;
            // Takes the answer to the query sent on connecting. Left unread, it would be counted
            // as the answer to the first timed query.
            if (!conn.valid() || !read_answer(conn.fd())) return;
            while (!go) std::this_thread::yield();
            uint8_t q[4];
            gps_client_msg_encode(GPS_MSG_POSITION_QUERY, nullptr, 0, q, 4);
            for (int i = 0; i < queries; ++i) {
                const auto t0 = clk::now();
                // The next query leaves only after the previous answer is complete, so each sample
                // is one full round trip. MSG_NOSIGNAL turns a closed connection into an error
                // instead of a SIGPIPE that would end the bench.
                if (::send(conn.fd(), q, 4, MSG_NOSIGNAL) != 4 || !read_answer(conn.fd())) break;
                mine.push_back(us(clk::now() - t0));
            }
            // Samples are merged once per client, after its timed loop, so waiting for the lock is
            // never part of an answer time.
            std::lock_guard<std::mutex> l(mu);
            answers.insert(answers.end(), mine.begin(), mine.end());
        });
    }

    rtest::Conn bridge(sw_noti_connect("/tmp/dodtu"));
    std::vector<uint8_t> msg(4 + kFramePayload + 6, 0x5A);
    gps_client_msg_encode(GPS_MSG_RTCM, nullptr, 0, msg.data(), 4);
    // The RTCM3 frame starts after the 4 byte message header: the preamble, then the length, here
    // 0x00 0x78 for 120.
    msg[4] = 0xD3;
    msg[5] = kFramePayload >> 8;
    msg[6] = kFramePayload & 0xFF;
    go = true;
    for (int k = 0; k < frames; ++k) {
        // Taken before the send, so the bridge's own write counts towards the delay.
        sent[static_cast<size_t>(k)] = clk::now();
        sent_count = k + 1;
        if (!bridge.send(msg)) break;
        // Caps the rate at 5000 frames a second, so the default run sends for at least one second.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& t : clients) t.join();
    reader.join();

    std::printf("gnssd: %d clients x %d position queries, %d RTCM frames of %d bytes\n", kClients, queries, frames,
                kFramePayload + 6);
    report("/tmp/dodtu answer time", answers);
    report("RTCM relay delay", relay);
    // The daemon's own CPU time per message handled: the figure a loaded
    // machine does not blur.
    for (int pid : root.processes()) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) continue;
        char comm[64] = {};
        unsigned long ut = 0, st = 0;
        // Skips to fields 14 and 15, user and system time in clock ticks. Skipped fields do not
        // count in the result, hence 3 for a full match.
        const int got = std::fscanf(f, "%*d (%63[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", comm, &ut, &st);
        std::fclose(f);
        if (got == 3 && std::string(comm) == "gnssd") {
            // At 100 ticks a second, 25 ticks are 250000 us, or 25 us each over 10000 samples. The
            // ticks run from the daemon's start, so its start-up is included.
            const double cpu_us = static_cast<double>(ut + st) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
            std::printf("%-28s %.1f us per query or frame (%.2f s in all)\n", "gnssd CPU", cpu_us / static_cast<double>(answers.size() + relay.size()), cpu_us / 1e6);
        }
    }
    // Stopped only now, because its /proc entry is needed for the figures above.
    gnssd.stop();
    root.leave();
    return 0;
}
