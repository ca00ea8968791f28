// The accounting period.
#include <cstdio>
#include <cstdlib>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "flow/daemon.h"

namespace {
void log_time(const char* fmt, int32_t t)
{
    time_t tt = t;
    struct tm tm {};
    localtime_r(&tt, &tm);
    logmsg(6, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

void flow_get_time(flow_daemon& d, int32_t& start, int32_t& end, int restart)
{
    time_t now = flow_wall(d);
    int64_t base, offset;
    if (nvram_match("flow_apply", "1") || restart) {
        offset = restart ? 0 : nvram_int("flow_startm");
        if (!restart) nvram_unset("flow_apply");
        base = now;
        char text[24];
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(base)));
        nvram_set("flow_apply_tm", text);
        nvram_commit();
    } else {
        base = nvram_int("flow_apply_tm");
        if (base <= 0) base = now;
        offset = nvram_int("flow_startm");
    }
    int duratm = nvram_int("flow_duratm");
    int64_t s, e;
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
    // Held in the signed 32-bit range of the period fields.
    auto clamp = [](int64_t v) {
        return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    };
    start = clamp(s);
    end = clamp(e);
    log_time("FLOW_START %d-%d-%d %d:%d:%d", start);
    log_time("FLOW_END %d-%d-%d %d:%d:%d", end);
}
