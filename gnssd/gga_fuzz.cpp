// The GGA picker over bridge messages and report-link data.
#include "gnssd/gga.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static gnss_daemon d;
    d.gga = pending_gga{};
    const int len = size > 4096 ? 4096 : static_cast<int>(size);
    const int taken = ntrip_pick_gga(&d, data, len);
    if (taken == 0) {
        if (d.gga.flag) std::abort();
        return 0;
    }
    const pending_gga& g = d.gga;
    // A whole sentence with a matching checksum, CR LF and a NUL.
    if (!g.flag || g.len < 9 || g.len > kGpsGgaMax + 2 || g.text[0] != '$') std::abort();
    if (g.text[g.len - 2] != '\r' || g.text[g.len - 1] != '\n' || g.text[g.len] != '\0') std::abort();
    const char* star = g.text + g.len - 5;
    if (*star != '*') std::abort();
    unsigned sum = 0;
    for (const char* p = g.text + 1; p < star; ++p) sum ^= static_cast<uint8_t>(*p);
    if (sum != std::strtoul(std::string(star + 1, 2).c_str(), nullptr, 16)) std::abort();
    return 0;
}
