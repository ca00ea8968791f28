/*
 * Fills the daemon's one pending GGA and formats a GGA for a fixed position. Sentences picked from
 * received data go through ntrip_set_gga, which raises the flag last. ntrip_fixed_gga writes only
 * to the caller's buffer.
 */
#include "gnssd/gga.h"

#include "common/platform/nmea.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int ntrip_set_gga(gnss_daemon* d, const char* sentence, int len)
{
    // The text buffer has three bytes beyond this limit, for CR, LF and NUL.
    if (len < 0 || len > kGpsGgaMax) return -1;
    std::memcpy(d->gga.text, sentence, static_cast<size_t>(len));
    d->gga.text[len] = '\r';
    d->gga.text[len + 1] = '\n';
    d->gga.text[len + 2] = '\0';
    d->gga.len = len + 2;
    d->gga.flag = 1;
    return 0;
}

int ntrip_pick_gga(gnss_daemon* d, const uint8_t* data, int len)
{
    int taken = 0;
    int at = 0;
    // Adding n resumes the search behind the sentence found at this offset; a later valid one
    // overwrites an earlier one.
    for (int n; (n = nmea_gga_next(data, len, at, NMEA_SUM_ALL, &at)) > 0; at += n)
        if (ntrip_set_gga(d, reinterpret_cast<const char*>(data + at), n) == 0) ++taken;
    return taken;
}

namespace {

// ddmm.mmmmmm of |v| degrees.
double nmea_angle(double v)
{
    // The sign is dropped because the hemisphere letter carries it: -120.25 gives 120 * 100 + 0.25
    // * 60 = 12015.
    v = std::fabs(v);
    const double deg = std::trunc(v);
    return deg * 100.0 + (v - deg) * 60.0;
}

}  // namespace

int ntrip_fixed_gga(char* out, size_t size, const char* longitude, const char* latitude, long utc_s)
{
    if (!longitude[0] || !latitude[0]) return 0;
    const double lat = std::atof(latitude);
    const double lon = std::atof(longitude);
    // The remainder of a negative time is negative, so a day is added: -1 becomes 86399.
    const long tod = ((utc_s % 86400) + 86400) % 86400;
    const int n = std::snprintf(out, size, "$GPGGA,%02ld%02ld%02ld,%06.6f,%s,%06.6f,%s,4,10,1,200,M,1,M,3,0*",
                                tod / 3600, tod / 60 % 60, tod % 60, nmea_angle(lat), lat > 0 ? "N" : "S",
                                nmea_angle(lon), lon > 0 ? "E" : "W");
    // Two checksum digits and the NUL must still fit.
    if (n < 0 || static_cast<size_t>(n) + 2 >= size) return 0;
    uint8_t sum = 0;
    // Covers what lies between '$' and the final '*', commas included.
    for (int i = 1; i < n - 1; ++i) sum ^= static_cast<uint8_t>(out[i]);
    std::snprintf(out + n, size - static_cast<size_t>(n), "%02X", sum);
    return n + 2;
}
