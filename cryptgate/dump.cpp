#include "cryptgate/dump.h"

#include "common/platform/log.h"

namespace {

constexpr int kHead = 6;  // EB L L EB 00 flags

void withheld(int n) { logmsg(6, "%d bytes withheld", n); }

// Length of a secure frame in clear starting at p that carries key
// material (its whole length), or 0.
int key_frame_at(const uint8_t* p, int left)
{
    if (left < kHead + 3 || p[0] != 0xEB || p[3] != 0xEB || (p[5] & 0x08)) return 0;
    const int len = (p[1] << 8 | p[2]) + 6;
    if (len > left || !enc_type_carries_key(p[kHead])) return 0;
    return len;
}

}  // namespace

bool enc_type_carries_key(int type) { return type == 0x62 || type == 0x64 || type == 0x46; }

void enc_dump_link(const uint8_t* bytes, int n)
{
    int from = 0;
    for (int i = 0; i < n; ++i) {
        const int len = key_frame_at(bytes + i, n - i);
        if (len == 0) continue;
        // Everything before it, then its head, type and block length.
        const int shown = i + kHead + 3 - from;
        DUMP_BUFFER(shown, bytes + from);
        withheld(len - kHead - 3);
        i += len - 1;
        from = i + 1;
    }
    if (from < n) DUMP_BUFFER(n - from, bytes + from);
}

void enc_dump_payload(const uint8_t* payload, int n)
{
    if (n > 3 && enc_type_carries_key(payload[0])) {
        DUMP_BUFFER(3, payload);
        withheld(n - 3);
        return;
    }
    DUMP_BUFFER(n, payload);
}

void enc_dump_chip_cmd(const uint8_t* frame, int n)
{
    // 55 80 1C: the tool's key or a key update.
    if (n > 7 && frame[1] == 0x80 && frame[2] == 0x1C) {
        DUMP_BUFFER(7, frame);
        withheld(n - 7);
        return;
    }
    DUMP_BUFFER(n, frame);
}
