/*
 * Runs the gateway process: it loads the SPI modules, reads the settings, starts the chip and then
 * both sides, and serves them from a single loop. A failed start-up step or a failing side leads
 * to the same exit, which closes both sides and returns 0.
 */
#include "common/platform/board.h"
#include "common/platform/kmod.h"
#include "common/platform/daemon.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "cryptgate/chip.h"
#include "cryptgate/gateway.h"
#include "cryptgate/iec.h"
#include "cryptgate/pkt.h"
#include "cryptgate/session_ops.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int kChipInitTries = 10;

void set_run_values()
{
    enc_pkt_dump = nvram_int("enc_lkpkt");
    const int ms = nvram_int("enc_sertm");
    // The upper bound keeps the product inside an int: 2000000 * 1000 is 2000000000, below
    // 2147483647. A setting of 50 gives 50000.
    enc_serial_gap_us = ms > 0 && ms <= 2000000 ? ms * 1000 : 200000;
}

int start_chip()
{
    // Every failed try is followed by the pause, the tenth included, so giving up takes at least
    // 50 seconds.
    for (int i = 0; i < kChipInitTries; ++i) {
        if (enc_chip_init() == 0) return 0;
        router_sleep_ms(5000);
    }
    return -1;
}

}  // namespace

int enc_run()
{
    log_open("ENC");
    daemon_ignore_signals();
    ::unlink(router_path("/tmp/.enc_st").c_str());
    enc_status_file_forget();
    insmod("spidev");
    insmod("spi_bitbang");
    insmod("spi_gpio");
    set_run_values();
    enc_pkt_warnings_reset();

    // Both sides are cleared before the first jump to leaving, because the closes there run even
    // when neither side was initialised.
    enc_side_clear(&enc_up);
    enc_side_clear(&enc_dw);
    if (start_chip() != 0) {
        logmsg(3, "%d: chip init err", __LINE__);
        goto leaving;
    }
    enc_iec_cfg();
    if (enc_up_init() != 0) {
        logmsg(3, "%d: uplink err", __LINE__);
        goto leaving;
    }
    if (enc_dw_init() != 0) {
        logmsg(3, "%d: dwlink err", __LINE__);
        goto leaving;
    }
    for (;;) {
        logmsg(7, "%s, %d ", "enc_main", __LINE__);
        struct timeval timeout = {5, 0};
        fd_watch w;
        enc_up_fdset(&timeout, &w);
        enc_dw_fdset(&timeout, &w);
        enc_timers_timeout(&timeout);
        if (w.wait(&timeout) < 0) {
            // An interrupted wait leaves no usable result in w, so the round starts again with a
            // fresh watch set and timeout.
            if (errno == EINTR) continue;
            logmsg(3, "%d: main select error %d", __LINE__, errno);
            break;
        }
        if (enc_up_service(&w) != 0) break;
        if (enc_dw_service(&w) != 0) break;
        enc_timers_run();
    }
leaving:
    logmsg(3, "%d: Errout", __LINE__);
    enc_up_close();
    enc_dw_close();
    return 0;
}

int enc_main()
{
    daemon_start();
    return enc_run();
}
