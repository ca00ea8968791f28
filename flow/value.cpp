/*
 * Converts traffic amounts between byte counts, GiB-plus-remainder values and packed history
 * words, and does the arithmetic on them. Sums pass through a signed 64-bit total, so carrying and
 * saturation happen in one place. Comparison and packing rely on the remainder being below 2^30.
 * Only subtraction can fail, and it then leaves its output untouched.
 */
#include "flow/value.h"

#include <cstdio>
#include <cstring>

#include "common/platform/log.h"

namespace {
int64_t total_of(const flow_value& v)
{
    // Widening before the multiplication keeps the sign of gib and gives the product room.
    return static_cast<int64_t>(v.gib) * FLOW_GIB + v.bytes;
}
// The total of FLOW_VALUE_MAX, 2^37 - 1 bytes.
constexpr int64_t kMax = static_cast<int64_t>(127) * FLOW_GIB + (FLOW_GIB - 1);

flow_value from_total(int64_t t)
{
    if (t > kMax) return FLOW_VALUE_MAX;
    flow_value v;
    // Floor division, so an amount read from a damaged word (negative GiB)
    // still keeps bytes in 0..2^30-1.
    int64_t g = t >= 0 ? t / FLOW_GIB : -((-t + FLOW_GIB - 1) / FLOW_GIB);
    // For t = -1, g is -1 and bytes 2^30 - 1, which total_of turns back into -1.
    v.gib = static_cast<int8_t>(g);
    v.bytes = static_cast<uint32_t>(t - g * FLOW_GIB);
    return v;
}
}  // namespace

bool flow_iszero(const flow_value& v) { return v.gib == 0 && v.bytes == 0; }

int flow_com(const flow_value& a, const flow_value& b)
{
    if (a.gib != b.gib) return a.gib < b.gib ? -1 : 1;
    if (a.bytes != b.bytes) return a.bytes < b.bytes ? -1 : 1;
    return 0;
}

int flow_add(const flow_value& a, const flow_value& b, flow_value& out)
{
    // Saturates at the largest amount instead of wrapping the 8-bit count.
    out = from_total(total_of(a) + total_of(b));
    return 0;
}

int flow_sub(const flow_value& a, const flow_value& b, flow_value& out)
{
    if (flow_com(a, b) < 0) {
        logmsg(6, "Sub Err");
        return -1;
    }
    // Raw counter readings lie below 4 GiB: the difference is taken in
    // 32 bits, as the counters themselves wrap.
    uint32_t d = static_cast<uint32_t>(total_of(a)) - static_cast<uint32_t>(total_of(b));
    out.gib = static_cast<int8_t>(d >> 30);
    out.bytes = d & (FLOW_GIB - 1);
    return 0;
}

int flow_set(const flow_value& src, flow_value& dst)
{
    dst = src;
    return 0;
}

int flow_raw_tran(uint32_t count, flow_value& out)
{
    // The top two bits are the whole GiB: 0xC0000005 becomes 3 GiB and 5 bytes.
    out.gib = static_cast<int8_t>(count >> 30);
    out.bytes = count & (FLOW_GIB - 1);
    return 0;
}

int flow_tran(flow_word word, flow_value& out)
{
    if (!(word & 0x80000000u)) {
        out.gib = 0;
        out.bytes = word;
        return 0;
    }
    // Read as a signed byte, so a word with bit 27 set yields a negative GiB count.
    out.gib = static_cast<int8_t>(static_cast<uint8_t>((word >> 20) & 0xFFu));
    out.bytes = (word & 0xFFFFFu) * 1024u;
    return 0;
}

int flow_revertran(const flow_value& v, flow_word& word)
{
    if (v.gib == 0) {
        word = v.bytes & 0x7FFFFFFFu;
        return 0;
    }
    // The uint8_t cast keeps a negative gib from spreading its sign over the upper bits. The KiB
    // part is below 2^20 and cannot carry into the GiB count.
    word = 0x80000000u |
           ((static_cast<uint32_t>(static_cast<uint8_t>(v.gib)) << 20) + (v.bytes >> 10));
    return 0;
}

const char* flow_node_show(const flow_value& v, char (&show)[20])
{
    std::memset(show, 0, sizeof show);
    if (v.gib != 0)
        std::snprintf(show, sizeof show, "%.2fM",
                      static_cast<double>(static_cast<float>(v.gib) * 1024.0f +
                                          static_cast<float>(v.bytes) / 1048576.0f));
    else
        std::snprintf(show, sizeof show, "%.2fK",
                      static_cast<double>(static_cast<float>(v.bytes) / 1024.0f));
    return show;
}

flow_value flow_from_bytes(uint64_t count)
{
    // Compared while unsigned: a count of 2^63 or more would turn negative in the cast and miss
    // the limit.
    return count > static_cast<uint64_t>(kMax) ? FLOW_VALUE_MAX : from_total(static_cast<int64_t>(count));
}

uint64_t flow_bytes_of(const flow_value& v)
{
    int64_t t = total_of(v);
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

flow_value flow_from_mb(uint32_t mb)
{
    // The limit is 128 GiB, one more than gib can hold. Below it, 1536 splits into 1 GiB and 512 *
    // 1048576 bytes.
    if (mb >= 128u * 1024u) return FLOW_VALUE_MAX;
    flow_value v;
    v.gib = static_cast<int8_t>(mb / 1024);
    v.bytes = (mb % 1024) * 1048576u;
    return v;
}
