#include "gnssd/loop.h"

#include "gnssd/config.h"
#include "gnssd/dodtu.h"
#include "gnssd/net.h"
#include "gnssd/ntrip.h"
#include "gnssd/receiver.h"
#include "gnssd/report.h"

#include "common/platform/clock.h"
#include "common/platform/fdset.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <array>
#include <cerrno>
#include <unistd.h>

namespace {

// A TCP link of the loop and what giving it up means.
struct held_link {
    int* fd;
    tx_tail* tail;
    void (*fail)(gnss_daemon* d, int err);
};

void report_fail(gnss_daemon* d, int err)
{
    logmsg(3, "write net error %d", err);
    report_link_close(d);
}

void client_fail(gnss_daemon* d, int err)
{
    logmsg(3, "gga write error %d", err);
    ntrip_client_close(d);
}

std::array<held_link, 3> held_links(gnss_daemon* d)
{
    return {{{&d->report_fd, &d->report_tx, report_fail},
             {&d->client_fd, &d->client_tx, client_fail},
             {&d->source_fd, &d->source_tx, ntrip_source_fail}}};
}

// Sends the held tails the sockets now take; a tail that fails, or whose
// peer takes nothing for kGpsHoldMs, gives its link up as a failed send
// would.
void flush_links(gnss_daemon* d, const fd_watch& w)
{
    const uint32_t now = clock_now_ms();
    for (const held_link& l : held_links(d)) {
        if (*l.fd < 0 || !tx_tail_held(l.tail)) continue;
        if (w.writable(*l.fd) && tx_tail_flush(l.tail, *l.fd) < 0) {
            l.fail(d, errno);
            continue;
        }
        tx_tail_note_progress(l.tail, *l.fd, now);
        if (tx_tail_age_ms(l.tail, now) >= kGpsHoldMs) {
            l.fail(d, ETIMEDOUT);
        }
    }
}

// The select timeout also ends when the oldest held tail runs out of time.
void cap_timeout_by_tails(gnss_daemon* d)
{
    const uint32_t now = clock_now_ms();
    for (const held_link& l : held_links(d)) {
        if (*l.fd < 0 || !tx_tail_held(l.tail)) continue;
        int32_t left = kGpsHoldMs - tx_tail_age_ms(l.tail, now);
        if (left < 0) left = 0;
        const struct timeval cap = {left / 1000, (left % 1000) * 1000};
        if (cap.tv_sec < d->timeout.tv_sec || (cap.tv_sec == d->timeout.tv_sec && cap.tv_usec < d->timeout.tv_usec))
            d->timeout = cap;
    }
}

}  // namespace

int gnss_pass(gnss_daemon* d)
{
    fd_watch w;
    w.want_read(d->report_fd);
    w.want_read(d->listen_fd);
    w.want_read(d->client_fd);
    w.want_read(d->source_fd);
    // A slot whose next RTCM frame waits for the caster is not read: the
    // bridge is held back instead of the loop.
    for (const dodtu_slot& s : d->slots)
        if (!dodtu_blocked(d, &s)) w.want_read(s.fd);
    for (const held_link& l : held_links(d))
        if (tx_tail_held(l.tail)) w.want_write(*l.fd);
    struct timeval tmo = d->timeout;
    if (w.wait(&tmo) < 0) {
        if (errno == EINTR) return 0;
        logmsg(3, "main select error %d", errno);
        return -1;
    }
    // A step that closes a descriptor takes it out of the sets, so a later
    // step never acts on the number again.
    int report = d->report_fd, client = d->client_fd, source = d->source_fd;
    flush_links(d, w);
    if (d->report_fd != report) w.forget(report);
    if (d->client_fd != client) w.forget(client);
    if (d->source_fd != source) w.forget(source);
    report = d->report_fd, client = d->client_fd, source = d->source_fd;
    dodtu_resume(d);
    if (w.readable(d->listen_fd) && dodtu_accept(d) < 0) return 0;
    for (int i = 0; i < kGpsClientSlots; ++i) {
        const int fd = d->slots[static_cast<size_t>(i)].fd;
        if (!w.readable(fd)) continue;
        dodtu_serve(d, i);
        if (d->slots[static_cast<size_t>(i)].fd < 0) w.forget(fd);
    }
    // The RTCM relay may have closed the source link.
    if (d->source_fd != source) w.forget(source);
    report_link_step(d, d->report_fd == report && w.readable(report));
    if (gnss_is_ntrip_client(d)) ntrip_client_step(d, d->client_fd == client && w.readable(client));
    if (gnss_is_ntrip_source(d)) ntrip_source_step(d, d->source_fd == source && w.readable(source));
    report_step(d);
    report_timeout(d);
    cap_timeout_by_tails(d);
    return 0;
}

int gnss_run(gnss_daemon* d)
{
    if (!d->read_burst) d->read_burst = gps_read_burst;
    gnss_config_mode(&d->cfg);
    if (d->cfg.mode == GNSS_DISABLED) {
        logmsg(6, "GPS disable");
        for (;;) ::pause();
    }
    if (d->cfg.receiver_fitted && gps_module_init(d, d->cfg.receiver_type) != 0) {
        logmsg(3, "GPS INIT ERROR");
        return 1;
    }
    gnss_config_read(&d->cfg);
    nvtmp_set("ntripserver_conn", "0");

    d->listen_fd = dodtu_listen();
    if (d->listen_fd >= 0) {
        if (gnss_is_ntrip_client(d) && d->cfg.ggamodel == 2) ntrip_fixed_gga_start(d);
        while (gnss_pass(d) == 0) {
        }
    }
    dodtu_close_all(d);
    return 0;
}
