// GGA forwarder: the last valid GGA sentence of a serial chunk becomes the
// position the GNSS service's NTRIP client reports to its caster.
#include "gnss/forward.h"
#include "gnss/gga.h"

#include "common/platform/clock.h"
#include "common/platform/gps.h"
#include "common/platform/log.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// The service has taken the sentence when it closes its side; this long at
// most the loop waits for that.
constexpr int kGgaWaitMs = 2000;

int hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int gga_find_last(const uint8_t* data, int len, int* start)
{
    int found_len = 0;
    int i = 0;
    while (len - i >= 7) {
        if (data[i] != '$' || data[i + 3] != 'G' || data[i + 4] != 'G' || data[i + 5] != 'A') {
            ++i;
            continue;
        }
        int star = -1;
        for (int k = i + 7; k < len; ++k) {
            if (data[k] == '*') {
                star = k;
                break;
            }
        }
        if (star < 0 || len - star - 1 < 2) {
            ++i;
            continue;
        }
        uint8_t sum = 0;
        for (int k = i + 1; k < star; ++k)
            if (data[k] != ',') sum ^= data[k];
        const int d1 = hex_digit(data[star + 1]);
        const int d2 = hex_digit(data[star + 2]);
        // Both characters must be hex digits: a stray character is no checksum
        // (it must not combine with the other digit into a matching value).
        if (d1 < 0 || d2 < 0 || d1 * 16 + d2 != sum) {
            ++i;
            continue;
        }
        *start = i;
        found_len = star + 3 - i;
        i = star + 3;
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
