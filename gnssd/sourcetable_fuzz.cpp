// The caster's source table answer into the ntriplist text.
#include "gnssd/ntrip.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2047) size = 2047;  // one read of the answer
    char list[2048];
    const int n = ntrip_sourcetable_parse(data, size, list, sizeof list);
    if (n < -1 || n > 2047) std::abort();
    if (n >= 0) {
        if (std::strlen(list) != static_cast<size_t>(n)) std::abort();
        // No control byte; bytes from 0x80 up (station names) may stay.
        for (int i = 0; i < n; ++i) {
            const auto c = static_cast<uint8_t>(list[i]);
            if (c < 0x20 || c == 0x7F) std::abort();
        }
        if (n > 0 && (std::strncmp(list, "STR;", 4) != 0 || list[n - 1] != '%')) std::abort();
    }
    return 0;
}
