// The settings number rule on arbitrary text, against a reference built on
// strtoll: the same number, held at the int range, and "no number" exactly
// when no digit follows the white space and sign.
#include "common/platform/settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // settings texts end at the first NUL
    int v = -1;
    bool number = setting_parse_int(text.c_str(), &v);
    if (setting_int(text.c_str()) != v) std::abort();

    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    bool want_number = std::isdigit(static_cast<unsigned char>(*p)) != 0;
    if (number != want_number) std::abort();

    errno = 0;
    long long ref = std::strtoll(text.c_str(), nullptr, 10);
    if (ref > INT_MAX) ref = INT_MAX;
    if (ref < INT_MIN) ref = INT_MIN;
    if (!want_number) ref = 0;
    if (v != ref) std::abort();

    // Seconds as milliseconds never wrap.
    long long ms = setting_seconds_ms(text.c_str());
    long long want_ms = ref * 1000;
    if (want_ms > INT_MAX) want_ms = INT_MAX;
    if (want_ms < INT_MIN) want_ms = INT_MIN;
    if (ms != want_ms) std::abort();
    return 0;
}
