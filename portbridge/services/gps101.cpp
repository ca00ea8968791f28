/*
 * Scans a receive buffer for framed requests, cuts the answered ones out and builds each reply
 * from a position text fetched for that request. GpsOnUartRx drives this: it validates a frame,
 * sizes the payload from the type byte, calls gps_read_info and lets a payload writer append to
 * the echoed user data before the checksum is added. The writers pick their values out of the text
 * through field and the digit helpers, which tolerate short tokens. The one state kept between
 * calls is rtc_last_set, with which get_gpstime skips times no later than the last one set.
 */
#include "services/gps101.h"

#include "common/platform/clock.h"
#include "common/platform/gps.h"
#include "common/platform/log.h"
#include "common/platform/rc.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<long long> rtc_last_set{0};

enum { TOKEN_MAX = 19 };

// Field n of the text (tokens split at blanks), copied and cut to 19
// characters; false when the text has no such field.
bool field(const char* text, int n, char (&tok)[TOKEN_MAX + 1])
{
    const char* p = text;
    // A run of blanks counts as one separator, so an empty column can't be expressed: the fields
    // after it move up by one.
    for (int i = 0;; ++i) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        if (i == n) {
            size_t len = static_cast<size_t>(end - p);
            if (len > TOKEN_MAX) len = TOKEN_MAX;
            std::memcpy(tok, p, len);
            tok[len] = '\0';
            return true;
        }
        p = end;
    }
}

// Digit value of character i of a token, 0 past its end (the characters
// themselves are not checked, as the receiver's text is taken on trust).
int digit(const char* tok, int i)
{
    // Stops at the first NUL before i, because the bytes of tok after its NUL are uninitialised.
    for (int k = 0; k < i; ++k)
        if (!tok[k]) return 0;
    return tok[i] ? tok[i] - '0' : 0;
}
int two_digits(const char* tok, int i) { return digit(tok, i) * 10 + digit(tok, i + 1); }
const char* from(const char* tok, size_t i) { return std::strlen(tok) >= i ? tok + i : ""; }

void put_float(uint8_t* p, float f)
{
    // Copies the bits out and stores them low byte first whatever the host's byte order: 1.0f
    // (0x3F800000) becomes 00 00 80 3F.
    uint32_t b;
    std::memcpy(&b, &f, 4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(b >> (8 * i));
}

int gps_connect(const svc_host* host) { return host && host->gps_connect ? host->gps_connect() : gps_user_connect(); }

}  // namespace

long long gps_rtc_last_set() { return rtc_last_set.load(); }
void gps_rtc_forget() { rtc_last_set.store(0); }

uint8_t gps_checksum(const uint8_t* data, int len)
{
    uint8_t sum = 0;
    for (int i = 0; i < (len & 0xFFFF); ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

int gps_read_info(const svc_host* host, char* buf, int size)
{
    int d = gps_connect(host);
    if (d < 0) {
        logmsg(3, "gps_fd < 0");
        return -1;
    }
    // One budget of 3 s for the whole answer, on the monotonic clock.
    uint32_t deadline = clock_now_ms() + GPS_WAIT_MS;
    int got = 0;
    for (;;) {
        // The signed difference stays right when the 32-bit millisecond counter wraps. Past the
        // deadline it is negative and becomes 0, since a negative timeout would make poll wait
        // forever.
        int left = static_cast<int>(deadline - clock_now_ms());
        if (left < 0) left = 0;
        pollfd p{d, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0) {
            // A signal restarts the loop, which recomputes the time left, so interruptions don't
            // extend the budget.
            if (errno == EINTR) continue;
            logmsg(3, "gpsclient receive error %d", errno);
            break;
        }
        if (r == 0) {
            logmsg(3, "gpsclient receive timeout");
            break;
        }
        ssize_t n = ::read(d, buf + got, static_cast<size_t>(size - got));
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            logmsg(3, "client gps read error %d", errno);
            break;
        }
        got += static_cast<int>(n);
        // Tested before the full-buffer check, so a text whose NUL lands on the last byte of buf
        // still counts; only a full buffer without one yields -1.
        if (buf[got - 1] == '\0') break;
        if (got >= size) {
            got = -1;
            break;
        }
    }
    ::close(d);
    return got;
}

uint8_t gps_get_position(const char* text, uint8_t* out_len, uint8_t* out)
{
    char tok[TOKEN_MAX + 1];
    double lat = 0.0, lon = 0.0;
    // Degrees and minutes: "3112.3456" gives 31 + 12.3456 / 60 = 31.20576. Longitude has three
    // degree digits, so "12130.1234" gives 121 + 30.1234 / 60 = 121.50206. A missing field leaves
    // 0.
    if (field(text, 2, tok)) lat = two_digits(tok, 0) + std::atof(from(tok, 2)) / 60.0;
    if (field(text, 3, tok)) lon = digit(tok, 0) * 100 + two_digits(tok, 1) + std::atof(from(tok, 3)) / 60.0;
    put_float(out, static_cast<float>(lon));
    put_float(out + 4, static_cast<float>(lat));
    *out_len = 8;
    return 8;
}

uint8_t gps_get_pair(const char* text, uint8_t* out_len, uint8_t* out)
{
    char tok[TOKEN_MAX + 1];
    int a = field(text, 4, tok) ? std::atoi(tok) : 0;
    int b = field(text, 5, tok) ? std::atoi(tok) : 0;
    // Low byte first, low 16 bits only: 7 and 9 become 07 00 09 00.
    out[0] = static_cast<uint8_t>(a);
    out[1] = static_cast<uint8_t>(a >> 8);
    out[2] = static_cast<uint8_t>(b);
    out[3] = static_cast<uint8_t>(b >> 8);
    *out_len = 4;
    return 4;
}

uint8_t get_gpstime(const char* text, uint8_t* out_len, uint8_t* out)
{
    // The current time is the base, so a text lacking the date or the time of day keeps today's
    // value for that part.
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    unsigned ms = static_cast<unsigned>(tm.tm_sec) * 1000u;
    logmsg(7, "%s, %d %s\r\n", "get_gpstime", __LINE__, text);

    char tok[TOKEN_MAX + 1];
    int read = 0;
    if (field(text, 0, tok)) {
        tm.tm_mday = two_digits(tok, 0);
        tm.tm_mon = two_digits(tok, 2) - 1;
        if (tm.tm_mon < 0) tm.tm_mon = 0;
        tm.tm_year = 100 + two_digits(tok, 4);
        ++read;
    }
    if (field(text, 1, tok)) {
        tm.tm_hour = two_digits(tok, 0);
        tm.tm_min = two_digits(tok, 2);
        double v = std::atof(from(tok, 4)) * 1000.0;
        // The range is checked before the cast because converting an out-of-range double is
        // undefined. 61.5 s gives 61500, cut to 59999 below, while 99.999 s exceeds 65535 and
        // gives 0.
        ms = (v >= 0.0 && v < 65536.0) ? static_cast<uint16_t>(static_cast<unsigned>(v)) : 0u;
        if (ms > 59999) ms = 59999;  // never past the minute
        tm.tm_sec = static_cast<int>(ms / 1000);
        ++read;
    }
    int parsed_year = tm.tm_year;
    time_t t = now;
    if (read) {
        tm.tm_isdst = -1;
        t = ::mktime(&tm) + 28800;  // GNSS time is UTC; the router's clock runs 8 hours ahead
        // Breaking t down again carries the shift into the date and supplies the weekday: 20:00 on
        // the 16th becomes 04:00 on the 17th.
        localtime_r(&t, &tm);
    } else {
        logmsg(6, "Empty gps info");
    }
    out[2] = static_cast<uint8_t>(tm.tm_min);
    out[3] = static_cast<uint8_t>(tm.tm_hour);
    // Day in the low five bits, weekday above, Sunday being 0: Tuesday the 16th is 16 | 2 << 5 =
    // 0x50.
    out[4] = static_cast<uint8_t>((tm.tm_mday & 0x1F) | (tm.tm_wday << 5));
    out[5] = static_cast<uint8_t>(tm.tm_mon + 1);
    out[6] = static_cast<uint8_t>(tm.tm_year - 100);
    unsigned seed = static_cast<unsigned>(t);
    // Adds 0 to 999 ms, seeded with t, so the same second gives the same offset. 15000 ends up
    // between 15000 and 15999.
    unsigned field_ms = (ms + static_cast<unsigned>(rand_r(&seed) % 1000)) & 0xFFFF;
    if (field_ms > 59999) field_ms = 59999;
    out[0] = static_cast<uint8_t>(field_ms);
    out[1] = static_cast<uint8_t>(field_ms >> 8);
    logmsg(7, "%s, %d %d,%d,%d,%d,%x,%d,%d,%d\r\n", "get_gpstime", __LINE__, parsed_year, tm.tm_year, out[6], out[5],
           out[4], out[3], out[2], field_ms);

    long long last = rtc_last_set.load();
    // If another thread changes the value between load and exchange, the exchange fails and this
    // call leaves the clock alone. Text without date and time never gets here.
    if (read && static_cast<long long>(t) > last && rtc_last_set.compare_exchange_strong(last, t)) {
        std::string v[6] = {std::to_string(2000 + out[6]), std::to_string(out[5]), std::to_string(out[4] & 0x1F),
                            std::to_string(out[3]), std::to_string(out[2]), std::to_string(tm.tm_sec)};
        logmsg(6, "rtc = rtc_tm ss %s %s %s %s %s %s", v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(),
               v[4].c_str(), v[5].c_str());
        const char* argv[] = {"rtc_tm", "ss", v[0].c_str(), v[1].c_str(), v[2].c_str(),
                              v[3].c_str(), v[4].c_str(), v[5].c_str(), nullptr};
        _eval(argv);
    }
    *out_len = 7;
    return 7;
}

int GpsOnUartRx(const svc_host* host, int fd, void* link, uint8_t* buf, int len, int mode, uint8_t start)
{
    if (!buf || len <= 0) return len < 0 ? 0 : len;
    int i = 0;
    int n = len;
    while (n - i >= 6) {
        uint8_t* f = buf + i;
        if (f[0] != start || f[3] != start || f[1] != f[2]) {
            logmsg(7, "%s, %d start character err\r\n", "GpsOnUartRx", __LINE__);
            // Moves on by one byte only, as a real frame may start inside what looked like a
            // header.
            ++i;
            continue;
        }
        int L = f[1];
        int size = L + 6;
        // An incomplete frame ends the scan and stays in the buffer with all that follows it.
        if (size > n - i) {
            logmsg(6, "packet err");
            break;
        }
        uint8_t sum = gps_checksum(f + 4, L);
        if (f[5 + L] != 0x16 || f[4 + L] != sum) {
            logmsg(6, "end char %02x, want %02x but %02x", f[5 + L], sum, f[4 + L]);
            i += size;
            continue;
        }
        uint8_t ctrl = L >= 1 ? f[4] : 0;
        int ti = L >= 4 ? f[7] : -1;
        // On UART101NET both services take start byte 0x88: a frame with the
        // parameter service's read or write type is its, whatever the control.
        const bool param_frame = start == 0x88 && (ti == 0xCA || ti == 0xCB);
        if ((ctrl != 's' && ctrl != 't' && ctrl != 'S') || param_frame) {
            i += size;
            continue;
        }
        // The payload size is settled before the text is fetched, so a reply that can't fit costs
        // no connection. Other types get 0 and are answered with their own user data alone.
        int payload = ti == 0x47 ? 8 : ti == 0x48 ? 7 : (ti == 0x49 && host->gps_pair) ? 4 : 0;
        const int room = host->gps_room > 0 && host->gps_room <= GPS_REPLY_MAX - 6 ? host->gps_room : GPS_REPLY_AREA - 6;
        if (L + payload > room) {
            logmsg(6, "gps reply %d too long", L + payload);
            i += size;
            continue;
        }

        char info[GPS_INFO_MAX + 1] = {};
        int got = gps_read_info(host, info, GPS_INFO_MAX);
        if (got <= 0) {
            // After -1 the buffer may hold a full but unterminated text, so it is emptied. The
            // request is still answered, with zeros or, for the time, the current clock.
            info[0] = '\0';
            logmsg(7, "%s, %d gpslen < 0\r\n", "GpsOnUartRx", __LINE__);
        }
        uint8_t reply[GPS_REPLY_MAX] = {};
        std::memcpy(reply + 4, f + 4, static_cast<size_t>(L));
        uint8_t n_out = 0;
        if (payload == 8) gps_get_position(info, &n_out, reply + 4 + L);
        else if (payload == 7) get_gpstime(info, &n_out, reply + 4 + L);
        else if (payload == 4) gps_get_pair(info, &n_out, reply + 4 + L);
        // 12 bytes of user data and a position make 20 (0x14), hence a 26-byte frame.
        int lr = L + n_out;
        reply[0] = reply[3] = start;
        reply[1] = reply[2] = static_cast<uint8_t>(lr);
        reply[4 + lr] = gps_checksum(reply + 4, lr);
        reply[5 + lr] = 0x16;

        static const uint8_t confirm[6] = {0x10, 0x00, 0x01, 0x00, 0x01, 0x16};
        auto send = [&](const uint8_t* d, int dn) {
            if (mode == 1) {
                if (host->serial_send) host->serial_send(fd, link, d, dn);
            } else if (host->net_send) {
                host->net_send(link, d, dn);
            }
        };
        if (ctrl == 's') send(confirm, 6);
        send(reply, lr + 6);

        // Closes the gap and leaves i in place, where the next frame may now start. With "ab", an
        // 18-byte request and "z", one byte moves and n drops from 21 to 3.
        std::memmove(f, f + size, static_cast<size_t>(n - i - size));
        n -= size;
    }
    return n;
}
