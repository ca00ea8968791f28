// Fuzzes the match's packet side. Input: one byte for the rule name's length
// (mod 100), the name, four bytes of rule length (little-endian), then the
// packet from its IPv4 header on, in an exact-size buffer.
#include "domain_parse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    domain_match_info info{};
    const size_t name_len = std::min<size_t>(data[0] % DOMAIN_NAME_SIZE, size - 1);
    std::memcpy(info.name, data + 1, name_len);
    size_t pos = 1 + name_len;
    if (size - pos >= 4) {
        uint32_t len = uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 |
                       uint32_t(data[pos + 2]) << 16 | uint32_t(data[pos + 3]) << 24;
        info.len = int32_t(len);
        pos += 4;
    }
    std::vector<uint8_t> pkt(data + pos, data + size);
    const bool hit = domain_match_packet(pkt.data(), unsigned(pkt.size()), &info);

    // A hit needs the name's bytes in the packet after the DNS header.
    const size_t n = strnlen(info.name, sizeof(info.name));
    if (hit && n > 0) {
        bool found = false;
        for (size_t i = 40; i + n <= pkt.size() && !found; ++i)
            found = std::memcmp(pkt.data() + i, info.name, n) == 0;
        if (!found) std::abort();
    }
    return 0;
}
