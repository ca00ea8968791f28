/*
 * Finds the rate at which a serial GNSS receiver talks, sends it configuration frames and cuts
 * bursts out of its stream. gps_module_init power-cycles the receiver and probes the rates, then
 * either keeps 38400 or configures it and goes on at 115200. What it learns stays in d->rx: baud
 * is the rate gps_read_burst opens the port with, and txt makes a burst run from GGA to TXT
 * instead of RMC to GLL. The reading loops share one wait helper with a total time budget, so a
 * trickle of bytes cannot stretch them. gps_read_burst opens and closes its own descriptor on each
 * call.
 */
#include "gnssd/receiver.h"

#include "gnssd/burst.h"
#include "gnssd/frames.h"
#include "gnssd/net.h"

#include "common/platform/board.h"
#include "common/platform/clock.h"
#include "common/platform/gps.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kBurstBudgetMs = 3000;
constexpr int kSentenceBudgetMs = 5000;
constexpr int kProbeBudgetMs = 5000;
// Tried in this order: 38400 and 9600 get a second power cycle before 115200 is tried once. The
// probe loop in gps_module_init counts to 5, so its bound must change with this list.
constexpr int kProbeRates[] = {38400, 9600, 38400, 9600, 115200};

// Waits for fd to be readable within what is left of a budget started at
// t0: 1 readable, 0 budget used up, -1 failed (errno).
int wait_readable(int fd, uint32_t t0, int budget_ms)
{
    for (;;) {
        // The unsigned difference survives a wrap of the millisecond counter: t0 0xFFFFFFF0 and
        // now 0x10 are 32 ms apart, leaving 2968 of 3000.
        const int left = budget_ms - static_cast<int32_t>(clock_now_ms() - t0);
        if (left <= 0) return 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) return 1;
    }
}

int burst_from(int fd, uint8_t* buf, int size, nmea_kind open, nmea_kind close, int key_bits)
{
    burst_state b;
    burst_begin(&b, buf, size, open, close, key_bits);
    // Taken once, so the budget covers the whole burst and not each read.
    const uint32_t t0 = clock_now_ms();
    std::array<uint8_t, 1024> chunk;
    for (;;) {
        const int w = wait_readable(fd, t0, kBurstBudgetMs);
        if (w == 0) {
            logmsg(3, "gps read timeout");
            return -1;
        }
        if (w < 0) {
            logmsg(3, "gps read error %d", errno);
            return -1;
        }
        // The port is closed after the burst, so bytes read beyond its
        // closing line are lost either way: read in chunks.
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            logmsg(3, "gps read error %d", n == 0 ? 0 : errno);
            return -1;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const int r = burst_feed(&b, chunk[static_cast<size_t>(i)]);
            if (r < 0) {
                logmsg(3, "Got err");
                return -1;
            }
            if (r > 0) return b.pos;
        }
    }
}

// Writes one whole frame; true when all of it went out.
bool write_frame(int fd, std::span<const uint8_t> f)
{
    size_t done = 0;
    const uint32_t t0 = clock_now_ms();
    while (done < f.size()) {
        const ssize_t n = ::write(fd, f.data() + done, f.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full output queue is waited for, but only until one second after the frame was begun.
        if (n < 0 && errno == EAGAIN && static_cast<int32_t>(clock_now_ms() - t0) < 1000) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

// Listens at the probe rate: true when "$G" or "$B" shows up in the first
// 63 bytes.
bool probe_answers(int fd, int index)
{
    std::array<char, 64> text{};
    int have = 0;
    const uint32_t t0 = clock_now_ms();
    const int budget = router_scaled_ms(kProbeBudgetMs);
    while (have < 63) {
        const int w = wait_readable(fd, t0, budget);
        if (w == 0) {
            logmsg(3, "gps%d init timeout", index);
            return false;
        }
        if (w < 0) {
            logmsg(3, "gps%d init error %d", index, errno);
            return false;
        }
        // Asking for at most 63 - have keeps index have inside text for the NUL written below.
        const ssize_t n = ::read(fd, text.data() + have, static_cast<size_t>(63 - have));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        // The search below covers all bytes so far, so a '$' and 'G' split between two reads are
        // still found.
        have += static_cast<int>(n);
        text[static_cast<size_t>(have)] = '\0';
        // The text may hold NULs from line noise: search the bytes.
        for (int i = 0; i + 1 < have; ++i)
            if (text[static_cast<size_t>(i)] == '$' && (text[static_cast<size_t>(i) + 1] == 'G' || text[static_cast<size_t>(i) + 1] == 'B'))
                return true;
    }
    return false;
}

void configure(gnss_daemon* d, int fd, int type)
{
    std::array<int, CNT_COUNT> counters{};
    const auto frames = gps_cfg_frames(type);
    for (int rep = 0; rep < 2; ++rep) {
        bool plus2_sent = false;
        for (const cfg_frame& f : frames) {
            const bool whole = write_frame(fd, f.bytes);
            if (f.counter != CNT_NONE && whole) ++counters[f.counter];
            // Set even when the write failed, so a failed 7-block frame is not mistaken for one
            // the type does not have.
            if (f.counter == CNT_PLUS2) plus2_sent = true;
        }
        // Type 2 has no 7-block frame: its repetition counts as written.
        if (!plus2_sent) ++counters[CNT_PLUS2];
        router_sleep_ms(1000);
    }
    // One whole write out of the two repetitions is enough for each counter. If one stayed at 0,
    // the return leaves rx and gpsexit_bd as they were.
    bool all = true;
    for (int c : counters) all = all && c > 0;
    if (!all) {
        logmsg(3, "GNSS/NMEA ifo write error");
        return;
    }
    logmsg(6, "GNSS %d/NMEA %d/PRT %d/PLUS1 %d/PLUS2 %d", counters[CNT_GNSS], counters[CNT_NMEA], counters[CNT_PRT],
           counters[CNT_PLUS1], counters[CNT_PLUS2]);
    d->rx.baud = 115200;
    nvtmp_set("gpsexit_bd", "1");
    if (!d->rx.txt) d->rx.txt = gps_wait_sentence(fd, "$xxTXT") == 1;
}

}  // namespace

int gps_read_burst(gnss_daemon* d, uint8_t* buf, int size, int key_bits)
{
    if (!buf || size <= 0) return -1;
    const char* path = nvtmp_safe_get("serial_gps");
    int fd;
    // This local close hides the system call, hence ::close below.
    nmea_kind open, close;
    if (path[0]) {
        fd = gps_open_serial(path, d->rx.baud, 8, 1, 0, 0, 0);
        open = d->rx.txt ? NMEA_GGA : NMEA_RMC;
        close = d->rx.txt ? NMEA_TXT : NMEA_GLL;
    } else {
        fd = gps_not_connect();
        open = NMEA_OTHER;
        close = NMEA_END;
    }
    if (fd < 0) return -1;
    const int n = burst_from(fd, buf, size, open, close, key_bits);
    ::close(fd);
    return n;
}

int gps_wait_sentence(int fd, const char* head)
{
    if (fd < 0) return 0;
    const size_t head_len = std::strlen(head);
    std::array<uint8_t, 128> line{};
    size_t have = 0;
    const uint32_t t0 = clock_now_ms();
    const int budget = router_scaled_ms(kSentenceBudgetMs);
    for (;;) {
        const int w = wait_readable(fd, t0, budget);
        if (w == 0) {
            logmsg(3, "gps read timeout");
            return 0;
        }
        if (w < 0) {
            logmsg(3, "gps read error %d", errno);
            return 0;
        }
        // One byte at a time, so nothing beyond the line end is taken from fd.
        uint8_t c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            logmsg(3, "gps read error %d", n == 0 ? 0 : errno);
            return 0;
        }
        if (have >= line.size() - 1) {
            logmsg(3, "Got err");
            return 0;
        }
        line[have++] = c;
        if (c != '\n') continue;
        // The talker is masked: "$GPTXT" and "$GNTXT" both become "$xxTXT", so head must be given
        // with "xx" there.
        if (have >= 3) line[1] = line[2] = 'x';
        if (have >= head_len && std::memcmp(line.data(), head, head_len) == 0) return 1;
        have = 0;
    }
}

int gps_module_init(gnss_daemon* d, int type)
{
    io_set(4, 0);
    char path[20];
    std::strncpy(path, nvtmp_safe_get("serial_gps"), sizeof path - 1);
    // strncpy leaves a path of 19 or more characters unterminated.
    path[sizeof path - 1] = '\0';
    if (!path[0]) return 0;

    int fd = -1;
    int rate = 0;
    // A try nominally sleeps 4 s and listens up to 5 s, so five silent rates take about 45 s. A
    // port that fails to open uses up its try too.
    for (int i = 0; i < 5 && fd < 0; ++i) {
        io_set(2, 0);
        router_sleep_ms(3000);
        io_set(2, 1);
        router_sleep_ms(1000);
        const int r = gps_open_serial(path, kProbeRates[i], 8, 1, 0, 0, 0);
        if (r < 0) continue;
        if (probe_answers(r, i)) {
            fd = r;
            rate = kProbeRates[i];
        } else {
            ::close(r);
        }
    }
    if (fd < 0) return -1;

    if (rate == 38400) {
        logmsg(6, "Init G ok");
        d->rx.baud = 38400;
    } else {
        configure(d, fd, type);
    }
    // A complete configure has just set gpsexit_bd, so the switch is left for a receiver found at
    // 38400 without that key, or one whose frames did not all go out.
    if (!nvtmp_match("gpsexit_bd", "1") && !nvram_match("gps_priproto", "1")) {
        logmsg(4, "switch gps pro");
        nvram_set("gps_priproto", "1");
    }
    ::close(fd);
    return 0;
}
