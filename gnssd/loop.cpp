#include "gnssd/loop.h"

#include "gnssd/config.h"
#include "gnssd/dodtu.h"
#include "gnssd/net.h"
#include "gnssd/ntrip.h"
#include "gnssd/receiver.h"
#include "gnssd/report.h"

#include "common/platform/fdset.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <cerrno>
#include <unistd.h>

int gnss_pass(gnss_daemon* d)
{
    fd_watch w;
    w.want_read(d->report_fd);
    w.want_read(d->listen_fd);
    w.want_read(d->client_fd);
    w.want_read(d->source_fd);
    for (const dodtu_slot& s : d->slots) w.want_read(s.fd);
    struct timeval tmo = d->timeout;
    if (w.wait(&tmo) < 0) {
        if (errno == EINTR) return 0;
        logmsg(3, "main select error %d", errno);
        return -1;
    }
    // A step that closes a descriptor takes it out of the sets, so a later
    // step never acts on the number again.
    const int report = d->report_fd, client = d->client_fd, source = d->source_fd;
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
