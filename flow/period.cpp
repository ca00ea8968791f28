// The accounting period.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "flow/daemon.h"

namespace {
// fmt takes six ints, year down to second; tm counts years from 1900 and months from 0.
void log_time(const char* fmt, int64_t t)
{
    struct tm tm {};
    flow_localtime(t, &tm);
    logmsg(6, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The stored period base: unsigned decimal seconds (a signed 32-bit reading
// would end in 2038).  0 when missing or no number.
int64_t stored_base()
{
    const char* text = nvram_safe_get("flow_apply_tm");
    while (*text == ' ' || *text == '\t') ++text;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and returns the negated value, so the sign is tested apart.
    // The upper limit leaves room for the later additions.
    if (end == text || errno == ERANGE || *text == '-' || v > static_cast<unsigned long long>(INT64_MAX / 2))
        return 0;
    return static_cast<int64_t>(v);
}
}  // namespace

// Returns 1 when the period is counted from the present time, 0 when from the stored base.
int flow_get_time(flow_daemon& d, int64_t& start, int64_t& end, int restart)
{
    const int64_t now = flow_wall(d);
    int64_t base, offset;
    int fresh = 0;
    if (nvram_match("flow_apply", "1") || restart) {
        offset = restart ? 0 : nvram_int("flow_startm");
        // Dropping the request makes it count once; left at 1 it would move the base to now on
        // each call.
        if (!restart) nvram_unset("flow_apply");
        base = now;
        char text[24];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(base));
        nvram_set("flow_apply_tm", text);
        nvram_commit();
        fresh = 1;
    } else {
        base = stored_base();
        if (base <= 0) {
            base = now;
            fresh = 1;
        }
        offset = nvram_int("flow_startm");
    }
    int duratm = nvram_int("flow_duratm");
    int64_t s, e;  // offset is an int: no overflow in 64 bits
    // 0 is one day with the offset in hours; 1 is seven days and any other value thirty, with the
    // offset in days. Base 1000000, offset 5 and duratm 0 give 1018000 to 1104400.
    if (duratm == 0) {
        s = base + offset * 3600;
        e = s + 86400;
    } else if (duratm == 1) {
        s = base + offset * 86400;
        e = s + 604800;
    } else {
        s = base + offset * 86400;
        e = s + 2592000;
    }
    start = s;
    end = e;
    log_time("FLOW_START %d-%d-%d %d:%d:%d", start);
    log_time("FLOW_END %d-%d-%d %d:%d:%d", end);
    return fresh;
}
