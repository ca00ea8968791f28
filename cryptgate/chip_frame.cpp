/*
 * Builds, seals and checks the crypto chip's frames. A command is built without its LRC and then
 * sealed by enc_chip_lrc_set, which reads the length back from the frame, so it must run last. For
 * a response, enc_chip_rsp_verdict applies its checks in order and returns at the first that
 * fails.
 */
#include "cryptgate/chip_frame.h"

#include <cstring>

uint8_t enc_chip_lrc(const uint8_t* bytes, int n)
{
    uint8_t x = 0;
    for (int i = 0; i < n; ++i) x ^= bytes[i];
    return static_cast<uint8_t>(~x);
}

int enc_chip_cmd_build(uint8_t* frame, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                       std::span<const uint8_t> part1, std::span<const uint8_t> part2,
                       std::span<const uint8_t> part3)
{
    const size_t lc = part1.size() + part2.size() + part3.size();
    if (lc > static_cast<size_t>(ENC_CHIP_DATA_MAX)) return -1;
    frame[0] = 0x55;
    frame[1] = cla;
    frame[2] = ins;
    frame[3] = p1;
    frame[4] = p2;
    frame[5] = static_cast<uint8_t>(lc >> 8);
    frame[6] = static_cast<uint8_t>(lc);
    uint8_t* p = frame + 7;
    for (auto part : {part1, part2, part3}) {
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    return static_cast<int>(lc) + 8;
}

int enc_chip_lrc_set(uint8_t* frame)
{
    const int lc = (frame[5] << 8) | frame[6];
    if (lc > ENC_CHIP_DATA_MAX) return -1;
    frame[7 + lc] = enc_chip_lrc(frame + 1, 6 + lc);
    return lc + 8;
}

int enc_chip_lrc_check(const uint8_t* rsp, int n)
{
    if (n < 6) return -1;
    const int le = enc_chip_rsp_le(rsp);
    if (le + 6 > n) return -1;
    return enc_chip_lrc(rsp + 1, 4 + le) == rsp[5 + le] ? le + 6 : -1;
}

enc_chip_verdict enc_chip_rsp_verdict(int count, int cmd_len, const uint8_t* rsp, int rsp_size)
{
    if (count <= 0) return ENC_CHIP_RSP_IOCTL;
    const int r = count - cmd_len;
    // These bounds come before any read of rsp: with r of at least 6 and within the buffer, the Le
    // bytes exist.
    if (r <= 5 || r > rsp_size) return ENC_CHIP_RSP_LEN;
    if (enc_chip_rsp_le(rsp) >= r - 5) return ENC_CHIP_RSP_LEN;
    // A valid but shorter frame is refused too: Le 8 gives 14, which does not match a count that
    // leaves 15.
    if (enc_chip_lrc_check(rsp, r) != r) return ENC_CHIP_RSP_LRC;
    if (rsp[1] != 0x90 || rsp[2] != 0x00) return ENC_CHIP_RSP_SW;
    return ENC_CHIP_RSP_OK;
}
