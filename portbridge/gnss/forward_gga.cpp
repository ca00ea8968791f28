// GGA forwarder: the last valid GGA sentence of a serial chunk becomes the
// position the GNSS service's NTRIP client reports to its caster.
#include "gnss/forward.h"
#include "gnss/gga.h"

#include "common/platform/clock.h"
#include "common/platform/gps.h"
#include "common/platform/log.h"
#include "common/platform/nmea.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// The service has taken the sentence when it closes its side; this long at
// most the loop waits for that.
constexpr int kGgaWaitMs = 2000;

}  // namespace

int gga_find_last(const uint8_t* data, int len, int* start)
{
    int found_len = 0;
    int at = 0;
    for (int n; (n = nmea_gga_next(data, len, at, NMEA_SUM_SKIP_COMMAS, &at)) > 0; at += n) {
        *start = at;
        found_len = n;
    }
    return found_len;
}

int dtu_forward_gga(const uint8_t* data, int len)
{
    if (!data || len <= 0) return 0;
    int start = 0;
    const int n = gga_find_last(data, len, &start);
    if (n == 0) return 0;

    const int fd = sendggamsgtogps(reinterpret_cast<const char*>(data + start), n);
    if (fd >= 0) {
        // An answer or the service closing its side ends the wait alike.
        struct pollfd pfd = {fd, POLLIN, 0};
        const uint32_t t0 = clock_now_ms();
        for (;;) {
            const int left = kGgaWaitMs - static_cast<int32_t>(clock_now_ms() - t0);
            if (left <= 0) break;
            const int r = ::poll(&pfd, 1, left);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) logmsg(3, "GGAOnUartRx select error %d", errno);
            break;
        }
        ::close(fd);
    }
    return 1;
}
