/*
 * Turns NMEA burst text into short position answers and publishes the raw position fields as
 * volatile keys. The answers and the publishing cut the first RMC sentence into a local buffer and
 * split that copy, so the caller's text is left as it was. The query answer then passes whatever
 * follows that RMC to the GSA count, which continues the same answer buffer, while the degrees
 * answer takes its SNR from the first GSV. Text that does not fit gives -1 instead of a shortened
 * answer. Nothing is remembered between calls.
 */
#include "gnssd/position.h"

#include "common/platform/nvram.h"
#include "common/platform/tblst.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kRmcFields = 11;
constexpr int kGsaFields = 19;

// Bounded integer of a field ("" or junk give 0), for counts and SNRs.
long field_long(const char* s)
{
    long v = std::strtol(s, nullptr, 10);
    // Far above any dddmm value (at most 18000), so gps_nmea_to_degrees can use this too, while
    // sums of SNRs stay small.
    if (v > 100000) v = 100000;
    if (v < -100000) v = -100000;
    return v;
}

// Copies the sentence that starts three characters before the first "RMC"
// of text (up to its line feed) into out; a pointer to what follows its line
// feed (or the end), or nullptr when there is no RMC.
const char* rmc_sentence(const char* text, char* out, size_t size)
{
    const char* rmc = std::strstr(text, "RMC");
    if (!rmc) return nullptr;
    // Keeps the "$GN" before the type; a text beginning with "RMC" starts at its own first byte.
    const char* start = rmc - text >= 3 ? rmc - 3 : text;
    const char* lf = std::strchr(start, '\n');
    const size_t len = lf ? static_cast<size_t>(lf - start) : std::strlen(start);
    const size_t keep = len < size - 1 ? len : size - 1;
    std::memcpy(out, start, keep);
    out[keep] = '\0';
    return lf ? lf + 1 : start + len;
}

// Fits printf output into answer[len, size): the new length or -1.
int append(char* answer, int len, size_t size, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int append(char* answer, int len, size_t size, const char* fmt, ...)
{
    if (len < 0 || static_cast<size_t>(len) >= size) return -1;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(answer + len, size - static_cast<size_t>(len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so a result that reaches size was cut: with size
    // 100, 99 characters fit and 100 do not.
    if (n < 0 || static_cast<size_t>(len) + static_cast<size_t>(n) >= size) return -1;
    return len + n;
}

}  // namespace

int gps_gsa_counts(const char* text, char* answer, int len, size_t size)
{
    long gps = 0, beidou = 0;
    std::array<char, 1024> line;
    for (const char* p = text; *p;) {
        const char* lf = std::strchr(p, '\n');
        const size_t n = lf ? static_cast<size_t>(lf - p) : std::strlen(p);
        const char* next = lf ? lf + 1 : p + n;
        const size_t keep = n < line.size() - 1 ? n : line.size() - 1;
        std::memcpy(line.data(), p, keep);
        line[keep] = '\0';
        p = next;
        if (!std::strstr(line.data(), "GSA")) continue;
        char* f[kGsaFields];
        // An 18-field GSA has no system id to assign its satellites to; the search ends with the
        // counts found so far.
        if (tblst_item_fields(line.data(), f, kGsaFields) < kGsaFields) break;
        long used = 0;
        for (int i = 3; i <= 14; ++i)
            if (f[i][0]) ++used;
        const long id = field_long(f[18]);
        // Assigned, not added: a later line of the same system replaces the earlier count, and a
        // system without a line stays 0.
        if (id == 1) gps = used;
        if (id == 4) beidou = used;
    }
    return append(answer, len, size, " %ld %ld", beidou, gps);
}

int gps_answer_rmc(const char* burst, char* answer, size_t size)
{
    std::array<char, 1024> s;
    const char* rest = rmc_sentence(burst, s.data(), s.size());
    if (!rest) return -1;
    char* f[kRmcFields];
    if (tblst_item_fields(s.data(), f, kRmcFields) < kRmcFields || f[2][0] != 'A') return -1;
    const int len = append(answer, 0, size, "%s %s %s %s", f[9], f[1], f[3], f[5]);
    if (len < 0) return -1;
    return gps_gsa_counts(rest, answer, len, size);
}

int gps_gsv_avg_snr(const char* sentence)
{
    int commas = 0;
    long sum = 0, count = 0;
    const char* field = sentence;
    for (const char* p = sentence; *p && *p != '\n'; ++p) {
        if (*p != ',') continue;
        ++commas;
        // The field just closed followed comma number commas-1: the SNR
        // fields follow the 7th comma and every fourth after it.
        const int after = commas - 1;
        // In "$GPGSV,3,1,10,01,40,083,46,02,17,308,41," the SNRs 46 and 41 follow commas 7 and 11.
        // An empty SNR is left out of the average, and a value closed by '*' instead of a comma is
        // not counted.
        if (after >= 7 && (after - 7) % 4 == 0 && p > field) {
            sum += field_long(field);
            ++count;
        }
        field = p + 1;
    }
    if (commas < 8 || count == 0) return 0;
    return static_cast<int>(sum / count);
}

int gps_nmea_to_degrees(const char* field, char* out, size_t size)
{
    if (!field[0]) return -1;
    const long deg = field_long(field) / 100;
    // For 3958.123456, deg is 3958 / 100 = 39 and minutes are 58.123456; adding 58.123456 / 60
    // gives 39.968724.
    const float minutes = static_cast<float>(std::atof(field) - static_cast<double>(deg) * 100.0);
    const int n = std::snprintf(out, size, "%f", static_cast<double>(deg) + static_cast<double>(minutes) / 60.0);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int gps_answer_degrees(const char* burst, char* answer, size_t size)
{
    const char* gsv = std::strstr(burst, "GSV");
    if (!gsv) return -1;
    const int snr = gps_gsv_avg_snr(gsv - burst >= 3 ? gsv - 3 : burst);
    std::array<char, 1024> s;
    if (!rmc_sentence(burst, s.data(), s.size())) return -1;
    char* f[kRmcFields];
    if (tblst_item_fields(s.data(), f, kRmcFields) < kRmcFields) return -1;
    char lat[64], lon[64];
    if (gps_nmea_to_degrees(f[3], lat, sizeof lat) < 0 || gps_nmea_to_degrees(f[5], lon, sizeof lon) < 0) return -1;
    return append(answer, 0, size, "%s%s,%s%s %d", f[4][0] == 'S' ? "-" : "", lat, f[6][0] == 'W' ? "-" : "", lon,
                  snr);
}

void gps_publish_position(const char* report, size_t len)
{
    // The report may hold anything (RTCM from a caster): look at a
    // NUL-terminated copy.
    std::array<char, 1025> text;
    const size_t keep = len < text.size() - 1 ? len : text.size() - 1;
    std::memcpy(text.data(), report, keep);
    text[keep] = '\0';
    std::array<char, 129> s;
    char* f[kRmcFields];
    // The order matters: f is filled only once an RMC was found, and f[2] may be read only when
    // enough fields came back.
    if (rmc_sentence(text.data(), s.data(), s.size()) && tblst_item_fields(s.data(), f, kRmcFields) >= kRmcFields &&
        f[2][0] == 'A') {
        nvtmp_set("gpslatitudens", f[4]);
        nvtmp_set("gpslatitude", f[3]);
        nvtmp_set("gpslotitudewe", f[6]);
        nvtmp_set("gpslotitude", f[5]);
        return;
    }
    // Without a valid fix the keys of an earlier report must not linger.
    nvtmp_unset("gpslatitudens");
    nvtmp_unset("gpslotitudewe");
    nvtmp_unset("gpslatitude");
    nvtmp_unset("gpslotitude");
}
