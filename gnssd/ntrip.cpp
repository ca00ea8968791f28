// The NTRIP client and source steps of the loop and their mounts.
#include "gnssd/ntrip.h"

#include "gnssd/gga.h"
#include "gnssd/net.h"
#include "gnssd/receiver.h"

#include "common/platform/board.h"
#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kAnswerWaitMs = 2000;
constexpr size_t kRequestSize = 1024;
constexpr size_t kListSize = 2048;

// Strictly later: equal times give false, and microseconds count only when the seconds match.
bool tv_after(const struct timeval& a, const struct timeval& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// Waits for an answer: 1 readable, 0 nothing within 2 s, -1 failed.
int wait_answer(int fd)
{
    const uint32_t t0 = clock_now_ms();
    for (;;) {
        const int left = kAnswerWaitMs - static_cast<int32_t>(clock_now_ms() - t0);
        // Checked before each poll, so repeated signals cannot stretch the wait past its limit.
        if (left <= 0) return 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or socket error also counts as readable; the receive that follows reports it.
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
}

// A request on a fresh connection: its socket takes the whole text at once.
bool send_whole(int proto, int fd, const char* text, int len, const struct sockaddr_in* addr)
{
    const ssize_t n = gps_net_send(proto, fd, text, static_cast<size_t>(len), addr);
    // A short send sets no errno, so one is supplied for the caller's log line.
    if (n >= 0 && n != len) errno = EAGAIN;
    return n == len;
}

// Writes the request and looks for "ICY 200 OK" in the first read of the answer.
int mount(int fd, int proto, const char* request, int len, const struct sockaddr_in* addr)
{
    if (!send_whole(proto, fd, request, len, addr)) {
        logmsg(3, "Write err %d", errno);
        return 0;
    }
    const int w = wait_answer(fd);
    if (w < 0) logmsg(3, "Select err %d", errno);
    // A timeout fails the mount without a log line; only a poll error is logged.
    if (w <= 0) return 0;
    std::array<char, 256> buf{};
    ssize_t n;
    do {
        n = gps_net_recv(proto, fd, buf.data(), buf.size() - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN) logmsg(3, "rec err!\n");
        return 0;
    }
    // Searching by length rather than as a string means a zero byte ahead of the text does not end
    // the search.
    if (!memmem(buf.data(), static_cast<size_t>(n), "ICY 200 OK", 10)) {
        logmsg(3, "cann't find ICY 200 OK!\n");
        return 0;
    }
    return 1;
}

// Reads one GGA burst shortly before each report. With report_due at second 1000 and a lead of 5,
// steps up to second 995 return and the first one at 996 reads. gga_lead then blocks further reads
// until it is cleared outside this function.
void model0_gga(gnss_daemon* d)
{
    struct timeval now;
    clock_now(&now);
    if (d->gga_lead || now.tv_sec <= d->report_due.tv_sec - d->cfg.gga_lead_s) return;
    // Set before the read, so a failing receiver is not read and reinitialised again on every
    // step.
    d->gga_lead = true;
    std::array<uint8_t, 1023> buf;
    const int n = d->read_burst(d, buf.data(), static_cast<int>(buf.size()), GPS_KEY_GGA);
    if (n < 0) {
        logmsg(4, "GPS reinit");
        if (gps_module_init(d, d->cfg.receiver_type) != 0) logmsg(3, "GPS INIT ERROR");
        return;
    }
    io_set(4, 1);
    // The burst's GGA lines, each with its own line end, as one text.
    if (ntrip_set_gga(d, reinterpret_cast<const char*>(buf.data()), n) < 0)
        logmsg(4, "GGA burst of %d bytes too long", n);
}

}  // namespace

// Gives 1 when mounted, 0 when the exchange failed and -1 when no request could be built.
// ntrip_client_step treats anything but 1 as a failure.
int ntrip_client_mount(gnss_daemon* d, int fd, int proto)
{
    std::array<char, kRequestSize> req;
    const int len = ntrip_client_request(req.data(), req.size());
    if (len < 0) return -1;
    if (mount(fd, proto, req.data(), len, &d->caster_addr) != 1) return 0;
    logmsg(6, "ntripclient mount successfully!\n");
    return 1;
}

int ntrip_server_mount(gnss_daemon* d, int fd, int proto)
{
    std::array<char, kRequestSize> req;
    const int len = ntrip_server_request(req.data(), req.size());
    if (len < 0) return 0;
    if (mount(fd, proto, req.data(), len, &d->source_addr) != 1) return 0;
    // Set only once the mount is accepted; ntrip_source_step and ntrip_source_fail put it back to
    // "0" when the link is lost.
    nvtmp_set("ntripserver_conn", "1");
    logmsg(6, "ntripserver mount successfully!\n");
    return 1;
}

// Uses a connection of its own, separate from client_fd, and closes it whatever the outcome. It
// runs inside the loop's step: a TCP connect may hold that up for 5 s and the answer for another 2
// s.
void ntrip_fetch_sourcetable(int proto, const char* host, int port, struct sockaddr_in* addr)
{
    int fd = gps_net_open(proto, host, port, addr);
    if (fd < 0) {
        logmsg(3, "cann't connect ntrip server\n");
        return;
    }
    std::array<char, 256> req;
    const int len = ntrip_sourcetable_request(req.data(), req.size());
    std::array<uint8_t, kListSize> buf{};
    std::array<char, kListSize> list;
    ssize_t n;
    int w;
    // Each stage runs only if the one before succeeded, with w and n assigned inside the
    // conditions, so every outcome reaches the single close below.
    if (!send_whole(proto, fd, req.data(), len, addr)) {
        logmsg(3, "Write err %d", errno);
    } else if ((w = wait_answer(fd)) <= 0) {
        if (w < 0) logmsg(3, "select error %d", errno);
    } else if ((n = gps_net_recv(proto, fd, buf.data(), buf.size() - 1)) <= 0) {
        if (n < 0 && errno != EINTR && errno != EAGAIN) logmsg(3, "rec err!\n");
    } else {
        const int l = ntrip_sourcetable_parse(buf.data(), static_cast<size_t>(n), list.data(), list.size());
        if (l < 0) {
            // A result of 0 stores nothing and logs nothing, leaving the earlier ntriplist in
            // place.
            logmsg(3, "rec msg err!\n");
        } else if (l > 0) {
            nvtmp_set("ntriplist", list.data());
            logmsg(6, "ntriplist flash successfully\n");
        }
    }
    gps_close(&fd);
}

void ntrip_fixed_gga_start(gnss_daemon* d)
{
    std::array<char, 256> text;
    const int n = ntrip_fixed_gga(text.data(), text.size(), nvram_safe_get("ntrip_long"), nvram_safe_get("ntrip_lat"),
                                  static_cast<long>(std::time(nullptr)));
    // When no sentence could be built, the || skips ntrip_set_gga, so the pending GGA is left
    // alone.
    if (n == 0 || ntrip_set_gga(d, text.data(), n) < 0) logmsg(3, "longitude and latitude set err!\n");
}

// One pass of the client: refresh the GGA, fetch the table if due, connect if needed, send, then
// receive. Sending precedes receiving, so a GGA prepared at the top can leave in the same pass. A
// link closed midway skips the later parts through their client_fd checks.
void ntrip_client_step(gnss_daemon* d, bool readable)
{
    const gnss_config& c = d->cfg;
    if (c.ggamodel == 0) model0_gga(d);

    struct timeval now;
    clock_now(&now);
    if (tv_after(now, d->list_due)) {
        d->list_due = now;
        // The next fetch is counted from now, not from the missed due time, so a long stall causes
        // no run of catch-up fetches. It is set before fetching, so a failure also waits the full
        // period.
        d->list_due.tv_sec += c.list_period_s;
        ntrip_fetch_sourcetable(c.ntrip_proto, c.ntrip_ip, c.ntrip_port, &d->caster_addr);
    }

    if (d->client_fd < 0 && gps_wan_up()) {
        d->client_fd = gps_net_open(c.ntrip_proto, c.ntrip_ip, c.ntrip_port, &d->caster_addr);
        if (d->client_fd >= 0) {
            logmsg(6, "Connect %s:%d(%d)", c.ntrip_ip, c.ntrip_port, c.ntrip_proto);
            if (ntrip_client_mount(d, d->client_fd, c.ntrip_proto) != 1) {
                logmsg(3, "Mount Fail");
                ntrip_client_close(d);
                // Spaces out attempts after a refused mount; the whole step pauses for this
                // second.
                router_sleep_ms(1000);
            }
        }
        readable = false;  // the mount's answer was all there was to read
    }
    // A GGA waits while the caster has not taken the last one whole.
    if (d->client_fd >= 0 && d->gga.flag && !gps_link_busy(c.ntrip_proto, &d->client_tx)) {
        logmsg(6, "send gga msg to server:%s", d->gga.text);
        // Bytes held in the tail count as sent: if the socket takes 30 of 80, the result is still
        // 80. Any other result is therefore a real failure.
        if (gps_link_send(c.ntrip_proto, d->client_fd, &d->client_tx, d->gga.text, static_cast<size_t>(d->gga.len)) !=
            d->gga.len) {
            logmsg(3, "gga write error %d", errno);
            ntrip_client_close(d);
        }
        // Cleared after a failure too, so an old position is not repeated on the next connection.
        d->gga.flag = 0;
    }
    if (d->client_fd >= 0 && readable) {
        // Clearing the buffer and reading one byte less than its size keeps the data
        // zero-terminated.
        d->report.fill(0);
        const ssize_t n = gps_net_recv(c.ntrip_proto, d->client_fd, d->report.data(), d->report.size() - 1);
        // Holds the raw result, so it can be 0 or -1 after a read that brought nothing.
        d->report_len = static_cast<int>(n);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ntrip_client_close(d);
    }
}

// Keeps the source link, which is TCP whatever ntrip_proto says, connected and mounted. Its reads
// serve only to notice that the peer has closed or failed; the received bytes are dropped.
void ntrip_source_step(gnss_daemon* d, bool readable)
{
    const gnss_config& c = d->cfg;
    if (d->source_fd < 0 && gps_wan_up()) {
        d->source_fd = gps_net_open(GPS_PROTO_TCP, c.serv_ip, c.serv_port, &d->source_addr);
        if (d->source_fd >= 0) {
            logmsg(6, "Connect %s:%d", c.serv_ip, c.serv_port);
            if (ntrip_server_mount(d, d->source_fd, GPS_PROTO_TCP) != 1) {
                logmsg(3, "NtripServer Mount Fail");
                ntrip_source_close(d);
            }
        }
        // The flag was passed in before this connection attempt, and mount() has already read the
        // answer.
        readable = false;
    }
    if (d->source_fd >= 0 && readable) {
        std::array<uint8_t, 1024> buf;
        const ssize_t n = gps_net_recv(GPS_PROTO_TCP, d->source_fd, buf.data(), buf.size() - 1);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            nvtmp_set("ntripserver_conn", "0");
            ntrip_source_close(d);
        }
    }
}

// The tail goes together with the descriptor, as bytes held for one connection have no place on
// the next.
void ntrip_client_close(gnss_daemon* d) { tx_tail_abort(&d->client_tx, &d->client_fd); }
void ntrip_source_close(gnss_daemon* d) { tx_tail_abort(&d->source_tx, &d->source_fd); }

// The error arrives as an argument, so calls made since the failed write cannot change the number
// logged.
void ntrip_source_fail(gnss_daemon* d, int err)
{
    logmsg(3, "rtcm write error %d", err);
    nvtmp_set("ntripserver_conn", "0");
    ntrip_source_close(d);
}
