#include "gnssd/loop.h"

#include "gnssd/config.h"
#include "gnssd/dodtu.h"
#include "gnssd/net.h"
#include "gnssd/ntrip.h"
#include "gnssd/receiver.h"
#include "gnssd/report.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

enum { P_REPORT = 0, P_LISTEN, P_CLIENT, P_SOURCE, P_SLOT0, P_COUNT = P_SLOT0 + kGpsClientSlots };

}  // namespace

int gnss_pass(gnss_daemon* d)
{
    // One poll set of every open descriptor (descriptors above FD_SETSIZE
    // would overrun a select set).
    struct pollfd pfd[P_COUNT];
    auto add = [&](int i, int fd) { pfd[i] = {fd, POLLIN, 0}; };
    add(P_REPORT, d->report_fd);
    add(P_LISTEN, d->listen_fd);
    add(P_CLIENT, d->client_fd);
    add(P_SOURCE, d->source_fd);
    for (int i = 0; i < kGpsClientSlots; ++i) add(P_SLOT0 + i, d->slots[static_cast<size_t>(i)].fd);
    const int timeout_ms = static_cast<int>(d->timeout.tv_sec * 1000 + (d->timeout.tv_usec + 999) / 1000);
    int r;
    do {
        r = ::poll(pfd, P_COUNT, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        logmsg(3, "main select error %d", errno);
        return -1;
    }
    auto ready = [&](int i) { return pfd[i].fd >= 0 && (pfd[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0; };

    if (ready(P_LISTEN) && dodtu_accept(d) < 0) return 0;
    for (int i = 0; i < kGpsClientSlots; ++i)
        if (ready(P_SLOT0 + i) && d->slots[static_cast<size_t>(i)].fd == pfd[P_SLOT0 + i].fd) dodtu_serve(d, i);
    report_link_step(d, ready(P_REPORT) && d->report_fd == pfd[P_REPORT].fd);
    if (gnss_is_ntrip_client(d)) ntrip_client_step(d, ready(P_CLIENT) && d->client_fd == pfd[P_CLIENT].fd);
    if (gnss_is_ntrip_source(d)) ntrip_source_step(d, ready(P_SOURCE) && d->source_fd == pfd[P_SOURCE].fd);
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
