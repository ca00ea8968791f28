/*
 * Turns setting texts into int values held at the int range. The store readers copy a text out
 * through setting_text and pass it to the setting_ functions, which all rest on setting_parse_int.
 * A missing key travels as nullptr and ends as 0 or as the caller's default.
 */
#include "common/platform/settings.h"

#include "common/platform/log.h"
#include "common/platform/store.h"

#include <cctype>
#include <climits>
#include <string>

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
        // Digits stop counting once v is at or below -2147483649, already past both limits, so v
        // cannot overflow however long the text is. "99999999999" stops at -9999999999 after ten
        // digits and is then held at INT_MAX.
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
    // The result can be ignored because *out is set to 0 before any return.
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
    // Multiplied in long long: 2147484 s gives 2147484000, more than an int holds.
    long long ms = static_cast<long long>(setting_int(text)) * 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

namespace {
// The text of a setting, copied: reading a number hands out no text, so a
// caller's text from a get of the same key stays as it was.
struct setting_text {
    std::string text;
    bool found;
    // text must stay declared before found: members are initialised in declaration order, and copy
    // writes into text while found is being set.
    setting_text(settings_store& s, const char* key) : found(key && s.copy(key, &text)) {}
    const char* c_str() const { return found ? text.c_str() : nullptr; }
};
}  // namespace

// The temporary lives to the end of the full expression, so the pointer from c_str() stays valid
// during the call.
int nvram_int(const char* key) { return setting_int(setting_text(nvram_store(), key).c_str()); }
int nvtmp_int(const char* key) { return setting_int(setting_text(nvtmp_store(), key).c_str()); }

int nvram_int_range(const char* key, int lo, int hi, int def)
{
    return setting_int_range(key, setting_text(nvram_store(), key).c_str(), lo, hi, def);
}
int nvtmp_int_range(const char* key, int lo, int hi, int def)
{
    return setting_int_range(key, setting_text(nvtmp_store(), key).c_str(), lo, hi, def);
}

int nvram_seconds_ms(const char* key) { return setting_seconds_ms(setting_text(nvram_store(), key).c_str()); }
int nvtmp_seconds_ms(const char* key) { return setting_seconds_ms(setting_text(nvtmp_store(), key).c_str()); }

bool nvram_flag(const char* key) { return nvram_int(key) != 0; }
bool nvtmp_flag(const char* key) { return nvtmp_int(key) != 0; }
