#include "common/platform/settings.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <cctype>
#include <climits>

bool setting_parse_int(const char* text, int* out)
{
    *out = 0;
    if (!text) return false;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // Accumulated negative, so INT_MIN needs no special case; held once past.
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (v > -(static_cast<long long>(INT_MAX) + 2)) v = v * 10 - (*p - '0');
    }
    if (!neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    return true;
}

int setting_int(const char* text)
{
    int v;
    setting_parse_int(text, &v);
    return v;
}

int setting_int_range(const char* key, const char* text, int lo, int hi, int def)
{
    if (!text || !*text) return def;
    int v;
    if (setting_parse_int(text, &v) && v >= lo && v <= hi) return v;
    logmsg(4, "%s: \"%.64s\" not in %d..%d, %d used", key ? key : "", text, lo, hi, def);
    return def;
}

int setting_seconds_ms(const char* text)
{
    long long ms = static_cast<long long>(setting_int(text)) * 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

int nvram_int(const char* key) { return setting_int(nvram_safe_get(key)); }
int nvtmp_int(const char* key) { return setting_int(nvtmp_safe_get(key)); }

int nvram_int_range(const char* key, int lo, int hi, int def)
{
    return setting_int_range(key, nvram_get(key), lo, hi, def);
}
int nvtmp_int_range(const char* key, int lo, int hi, int def)
{
    return setting_int_range(key, nvtmp_get(key), lo, hi, def);
}

int nvram_seconds_ms(const char* key) { return setting_seconds_ms(nvram_safe_get(key)); }
int nvtmp_seconds_ms(const char* key) { return setting_seconds_ms(nvtmp_safe_get(key)); }

bool nvram_flag(const char* key) { return nvram_int(key) != 0; }
bool nvtmp_flag(const char* key) { return nvtmp_int(key) != 0; }
