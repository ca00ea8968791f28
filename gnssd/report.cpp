#include "gnssd/report.h"

#include "gnssd/gga.h"
#include "gnssd/net.h"
#include "gnssd/position.h"
#include "gnssd/receiver.h"

#include "common/platform/board.h"
#include "common/platform/clock.h"
#include "common/platform/log.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// a > b on (seconds, microseconds).
bool tv_after(const struct timeval& a, const struct timeval& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

void write_serial(gnss_daemon* d)
{
    const gnss_config& c = d->cfg;
    const int fd = gps_open_serial(c.out_dev, c.com_baud, c.com_databits, c.com_stopbits, c.com_parity, c.com_flow, 1);
    if (fd < 0) {
        logmsg(3, "open serial error %d", errno);
        return;
    }
    if (::write(fd, d->report.data(), static_cast<size_t>(d->report_len)) < 0) logmsg(3, "write serial error %d", errno);
    ::close(fd);
}

}  // namespace

void report_link_step(gnss_daemon* d, bool readable)
{
    const gnss_config& c = d->cfg;
    const bool gga_from_link = gnss_is_ntrip_client(d) && c.ggamodel == 3;
    if (!c.net && !gga_from_link) return;
    if (d->report_fd >= 0 && readable) {
        std::array<uint8_t, 1024> buf;
        const ssize_t n = gps_net_recv(c.net_proto, d->report_fd, buf.data(), buf.size() - 1);
        if (n > 0) {
            if (gga_from_link) ntrip_pick_gga(d, buf.data(), static_cast<int>(n));
        } else if (n < 0 && c.net_proto != GPS_PROTO_TCP && errno == ECONNREFUSED) {
            // The server's port was closed when an earlier report arrived
            // (ICMP port unreachable on the connected socket): that report
            // failed; the link stays.
            logmsg(3, "write net error %d", errno);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            logmsg(6, "Disconnected");
            report_link_close(d);
        }
    }
    const bool wan = gps_wan_up() != 0;
    if (d->report_fd >= 0 && !wan) {
        logmsg(6, "Disconnected WAN down");
        report_link_close(d);
    } else if (d->report_fd < 0 && wan) {
        logmsg(6, "Connect %s:%d(%d)", c.net_ip, c.net_port, c.net_proto);
        d->report_fd = gps_net_open(c.net_proto, c.net_ip, c.net_port, &d->report_addr);
    }
}

void report_link_close(gnss_daemon* d) { tx_tail_abort(&d->report_tx, &d->report_fd); }

void report_step(gnss_daemon* d)
{
    const gnss_config& c = d->cfg;
    struct timeval now;
    clock_now(&now);
    if (!tv_after(now, d->report_due)) {
        // A clock set back by more than a period (only a wall clock can be)
        // does not hold the report up for the gap.
        if (d->report_due.tv_sec - now.tv_sec > c.period_s) {
            d->report_due = now;
            d->report_due.tv_sec += c.period_s;
        }
        return;
    }
    d->report_due = now;
    d->report_due.tv_sec += c.period_s;
    d->gga_lead = false;

    if (c.mode == GNSS_REPORT) {
        int line = 0;
        if (c.idadd) line = std::snprintf(reinterpret_cast<char*>(d->report.data()), d->report.size(), "%s\r\n", c.devid);
        const int n = d->read_burst(d, d->report.data() + line, static_cast<int>(d->report.size()) - line, c.key_bits);
        logmsg(7, "%d/%d", n, line + n);
        if (n < 0) {
            logmsg(4, "GPS reinit");
            if (gps_module_init(d, c.receiver_type) != 0) logmsg(3, "GPS INIT ERROR");
            d->report_len = 0;
        } else {
            d->report_len = line + n;
            io_set(4, 1);
        }
    } else if (!gnss_is_ntrip_client(d)) {
        d->report_len = 0;
    }
    if (d->report_len <= 0) return;

    gps_publish_position(reinterpret_cast<const char*>(d->report.data()), static_cast<size_t>(d->report_len));
    if (c.com) write_serial(d);
    // A server that has not taken the last report whole gets none this
    // period; its link is given up when the tail stays unsent too long.
    if (c.net && d->report_fd >= 0 && !gps_link_busy(c.net_proto, &d->report_tx)) {
        if (gps_link_send(c.net_proto, d->report_fd, &d->report_tx, d->report.data(),
                          static_cast<size_t>(d->report_len)) < 0) {
            logmsg(3, "write net error %d", errno);
            // A closed UDP port is a failed send, not a lost link.
            if (c.net_proto == GPS_PROTO_TCP || errno != ECONNREFUSED) report_link_close(d);
        }
    }
}

void report_timeout(gnss_daemon* d)
{
    struct timeval now;
    clock_now(&now);
    if (!tv_after(d->report_due, now)) {
        d->timeout = {0, 0};
        return;
    }
    struct timeval left;
    left.tv_sec = d->report_due.tv_sec - now.tv_sec;
    left.tv_usec = d->report_due.tv_usec - now.tv_usec;
    if (left.tv_usec < 0) {
        left.tv_usec += 1000000;
        left.tv_sec -= 1;
    }
    if (left.tv_sec > 5) left.tv_sec = 5;
    d->timeout = left;
}
