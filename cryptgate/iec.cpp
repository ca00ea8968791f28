/*
 * Recognises IEC 101 and 104 frames at the read position of a buffer, sorts them into numbered
 * classes and carries out the side effects some of them ask for. The checks return the frame
 * length or a negative-style status and only describe an effect in enc_iec_effect; enc_iec_apply
 * performs it later. Field widths come from enc_iec, so enc_iec_cfg has to run before frames are
 * judged by the configured widths.
 */
#include "cryptgate/iec.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "common/platform/rc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

enc_iec_lengths enc_iec = {2, 2, 2, 2, 2, 2, 2};
MD5_CTX enc_md5_ctx;
int enc_upd_result = 0;

namespace {

// Accepts only the two permitted widths; any other setting falls back to def, so the offsets
// computed later stay within known bounds.
int read_len(const char* key, int a, int b, int def)
{
    const int v = nvram_int(key);
    return v == a || v == b ? v : def;
}

void log_control(uint8_t c)
{
    if (c & 0x80)
        logmsg(6, "UP prm:%d, dfc:%d, fc:%d", (c >> 6) & 1, (c >> 4) & 1, c & 0x0F);
    else
        logmsg(6, "DW prm:%d, fcb:%d, fcv:%d, fc:%d", (c >> 6) & 1, (c >> 5) & 1, (c >> 4) & 1, c & 0x0F);
}

bool ti_in(int ti, std::initializer_list<int> set)
{
    for (int v : set)
        if (v == ti) return true;
    return false;
}

}  // namespace

void enc_iec_cfg()
{
    enc_iec.addr101 = read_len("enc_iecaddlen_101", 1, 2, 2);
    enc_iec.rsn101 = read_len("enc_iecrsnlen_101", 1, 2, 2);
    enc_iec.pub101 = read_len("enc_iecpublen_101", 1, 2, 2);
    enc_iec.ifo101 = read_len("enc_iecifolen_101", 2, 3, 2);
    enc_iec.rsn104 = read_len("enc_iecrsnlen_104", 1, 2, 2);
    enc_iec.pub104 = read_len("enc_iecpublen_104", 1, 2, 2);
    enc_iec.ifo104 = read_len("enc_iecifolen_104", 2, 3, 2);
    logmsg(6, "101 addr %d, rsn %d, pub %d, ifo %d", enc_iec.addr101, enc_iec.rsn101, enc_iec.pub101, enc_iec.ifo101);
    // Both logged offsets are where the ASDU starts: with a two-octet address a 101 frame has it
    // at 7, a 104 frame has it at 6. The check functions use the same values.
    logmsg(6, "offset 101:%d", enc_iec.addr101 + 5);
    logmsg(6, "104 rsn %d, pub %d, ifo %d", enc_iec.rsn104, enc_iec.pub104, enc_iec.ifo104);
    logmsg(6, "offset 104:%d", 6);
}

// Reduces the classes of enc_asdu_class to a coarser type. Classes without a case, such as 4, 6 or
// 16, give 0.
int enc_class_to_apptype(int cls)
{
    switch (cls) {
    case 8:
    case 10:
        return 5;
    case 9:
    case 19:
    case 25:
        return 2;
    case 11:
        return 7;
    case 15:
    case 17:
    case 18:
    case 24:
        return 1;
    case 20:
    case 21:
        return 3;
    default:
        return 0;
    }
}

// Classifies by type, cause and the first element octet. asdu_off is the ASDU's position in the
// frame and only serves to make the digest offset relative to the frame; eff may be null when just
// the class is wanted.
int enc_asdu_class(const uint8_t* asdu, int len, int kind, enc_iec_effect* eff, int asdu_off)
{
    if (eff) eff->kind = ENC_IEC_NONE;
    const int rsn = kind == ENC_IEC101 ? enc_iec.rsn101 : enc_iec.rsn104;
    const int pub = kind == ENC_IEC101 ? enc_iec.pub101 : enc_iec.pub104;
    const int ifo = kind == ENC_IEC101 ? enc_iec.ifo101 : enc_iec.ifo104;
    if (len < 3) return 4;  // no room for a cause: an ASDU of no named class
    const int ti = asdu[0];
    // Only the test bit is dropped. The negative-confirm bit 0x40 stays, so 0x47 is not taken for
    // cause 7.
    const int cot = asdu[2] & 0x7F;
    // With all widths at 2 the element starts at 8. Type 203 uses a fixed two-octet object address
    // whatever the configured width.
    const int ele_off = 2 + rsn + pub + (ti == 203 ? 2 : ifo);
    if (ele_off >= len) return 4;
    const uint8_t* ele = asdu + ele_off;
    const int ele_len = len - ele_off;
    const int e = ele[0];
    const int se = (e >> 7) & 1, cr = (e >> 6) & 1;
    logmsg(6, "ti %02x, cot %04x, ele %02x", ti, cot, e);

    switch (ti) {
    case 70:
        return 2;
    case 100:
        return 3;
    case 103:
        // Seven octets are needed because the time is read up to ele[6]. The masks remove flag
        // bits that share octets with the values, such as the weekday above the day. The class is
        // 5 whether or not an effect is set.
        if (eff && cot == 6 && ele_len >= 7 && nvtmp_get("enc_timedisable") == nullptr) {
            eff->kind = ENC_IEC_CLOCK;
            eff->msec = ele[0] | ele[1] << 8;
            eff->minute = ele[2] & 0x3F;
            eff->hour = ele[3] & 0x1F;
            eff->day = ele[4] & 0x1F;
            eff->month = ele[5] & 0x0F;
            eff->year = ele[6] & 0x7F;
        }
        return 5;
    case 45:
    case 46:
        // The top bit separates selection from execution, so the order of these tests matters
        // little but each pair must name it. A combination not listed, such as cause 7 without the
        // bit, gives 7.
        if (cot == 6 && se) return 8;
        if (cot == 7 && se) return 9;
        if (cot == 8 || (cot == 0 && !se)) return 10;
        if (cot == 6 && !se) return 11;
        return 7;
    case 42:
        return 12;
    case 105:
        return 13;
    case 210: {
        // -1 stands for a missing second octet and matches neither operation below.
        const int op = ele_len > 1 ? ele[1] : -1;
        if (cot == 6 && op == 7) return 15;
        if (eff && cot == 5 && e == 2 && op == 9 && ele_len >= 12) {
            eff->kind = ENC_IEC_DIGEST;
            // The data begins 11 octets into the element. In a 101 frame with all widths at 2 that
            // is 7 + 8 + 11 = 26. An element of exactly 12 octets gives length 0, which
            // enc_iec_apply skips.
            eff->offset = asdu_off + ele_off + 11;
            eff->len = ele_len - 12;  // up to, not including, the ASDU's last octet
        }
        return 14;
    }
    case 200:
        return cot == 6 ? 17 : 16;
    case 203:
        if (cot == 6 && se && !cr) return 18;
        if (cot == 7 && se && !cr) return 19;
        if (cot == 6 && !se && !cr) return 20;
        if (cot == 8 && !se) return 21;
        return 16;
    case 211:
        if (cot == 6) {
            if (eff) eff->kind = se ? ENC_IEC_UPD_START : ENC_IEC_UPD_END;
            return se ? 24 : 27;
        }
        if (cot == 7) return se ? 25 : 28;
        return 23;
    default:
        break;
    }
    if (ti_in(ti, {1, 3, 9, 11, 13, 30, 31})) return 6;
    if (ti_in(ti, {48, 102, 132, 136})) return 16;
    if (ti_in(ti, {101, 206, 207})) return 22;
    return 4;
}

// Returns the length of the frame at the read position, or says whether more bytes could complete
// it. It may also rewrite the address of a fixed-length frame in place.
int enc_iec101_check(enc_buf* buf, int* cls, enc_iec_effect* eff)
{
    if (eff) eff->kind = ENC_IEC_NONE;
    uint8_t* p = buf->data_ptr + buf->read;
    const int avail = buf->write - buf->read;
    const int a = enc_iec.addr101;
    if (avail <= 0) return ENC_IEC_INCOMPLETE;
    if (p[0] == 0xE5) {
        logmsg(6, "E5 left %d", avail);
        *cls = 1;
        return 1;
    }
    if (p[0] == 0x10) {
        // Start, control, sum and end octet plus the address: 6 with a two-octet address.
        const int len = a + 4;
        if (avail < len) {
            logmsg(6, "len %d, left %d", len, avail);
            return ENC_IEC_INCOMPLETE;
        }
        if (p[len - 1] != 0x16) {
            logmsg(6, "len %d, no 16 but %02x", len, p[len - 1]);
            return ENC_IEC_MALFORMED;
        }
        log_control(p[1]);
        const int addr = a == 2 ? p[2] | p[3] << 8 : p[2];
        if (nvtmp_get("enc_addr101") != nullptr && addr != 1) {
            p[2] = 1;
            if (a == 2) p[3] = 0;
            // The sum covers control and address, so it must be renewed after the address changes:
            // control 0x49 with address 1 gives 0x4A.
            uint8_t sum = p[1];
            for (int i = 0; i < a; ++i) sum = static_cast<uint8_t>(sum + p[2 + i]);
            p[2 + a] = sum;
        }
        *cls = 1;
        return len;
    }
    if (p[0] != 0x68) return ENC_IEC_MALFORMED;
    if (avail < 4) {
        logmsg(6, "less 4");
        return ENC_IEC_INCOMPLETE;
    }
    if (p[3] != 0x68) return ENC_IEC_MALFORMED;
    if (p[1] != p[2]) {
        logmsg(6, "1 %02x 2 %02x", p[1], p[2]);
        return ENC_IEC_MALFORMED;
    }
    // The length octet counts control, address and ASDU; the other six are the four head octets,
    // the sum and the end.
    const int len = p[1] + 6;
    if (avail < len) {
        logmsg(6, "len %d, left %d", len, avail);
        return ENC_IEC_INCOMPLETE;
    }
    if (p[len - 1] != 0x16) {
        logmsg(6, "len %d, no 16 but %02x", len, p[len - 1]);
        return ENC_IEC_MALFORMED;
    }
    // Keeps the ASDU length passed below from going negative. For p[1] = 13 and a two-octet
    // address, len is 19 and the ASDU has 10 octets; with none left the class is 4.
    if (p[1] < 1 + a) return ENC_IEC_MALFORMED;  // no room for control and address
    log_control(p[4]);
    *cls = enc_asdu_class(p + 5 + a, len - a - 7, ENC_IEC101, eff, 5 + a);
    return len;
}

int enc_iec104_check(enc_buf* buf, int* cls, enc_iec_effect* eff)
{
    if (eff) eff->kind = ENC_IEC_NONE;
    const uint8_t* p = buf->data_ptr + buf->read;
    const int avail = buf->write - buf->read;
    if (avail <= 0) return ENC_IEC_INCOMPLETE;
    if (p[0] != 0x68) {
        logmsg(6, "no 68 but %02x", p[0]);
        return ENC_IEC_MALFORMED;
    }
    if (avail < 2) {
        logmsg(6, "less %d", 2);
        return ENC_IEC_INCOMPLETE;
    }
    const int len = p[1] + 2;
    if (avail < len) {
        logmsg(6, "less %d", len);
        return ENC_IEC_INCOMPLETE;
    }
    // The control field is read up to p[5], so shorter frames must stop here.
    if (len < 6) return ENC_IEC_MALFORMED;  // no room for the control field
    *cls = 1;
    if ((p[2] & 1) == 0) {
        logmsg(6, "I %02x/%02x %02x/%02x", p[2] >> 1, p[3], p[4] >> 1, p[5]);
        *cls = enc_asdu_class(p + 6, p[1] - 4, ENC_IEC104, eff, 6);
        return len;
    }
    if (p[1] != 4) {
        logmsg(6, "no len 6");
        return ENC_IEC_MALFORMED;
    }
    if (p[2] & 2)
        logmsg(6, "U startdt %d/%d, stopdt %d/%d, testfr %d/%d", (p[2] >> 2) & 1, (p[2] >> 3) & 1, (p[2] >> 4) & 1,
               (p[2] >> 5) & 1, (p[2] >> 6) & 1, (p[2] >> 7) & 1);
    else
        logmsg(6, "S %02x/%02x", p[4] >> 1, p[5]);
    return 6;
}

// Both formats can start with 0x68, so 101 is tried first for its stricter head. A complete 104
// frame is accepted even if 101 still waits for bytes; the input counts as malformed only when
// neither format could be completed.
int enc_iec_check(enc_buf* buf, int* cls, enc_iec_effect* eff)
{
    const int r101 = enc_iec101_check(buf, cls, eff);
    if (r101 > 0) return r101;
    const int r104 = enc_iec104_check(buf, cls, eff);
    if (r104 > 0) return r104;
    return r101 == ENC_IEC_INCOMPLETE || r104 == ENC_IEC_INCOMPLETE ? ENC_IEC_INCOMPLETE : ENC_IEC_MALFORMED;
}

void enc_iec_apply(const enc_iec_effect& eff, const uint8_t* frame, int frame_len)
{
    switch (eff.kind) {
    case ENC_IEC_CLOCK: {
        // The field holds seconds and milliseconds together: 45250 gives 45. It can reach 65
        // seconds, so sec is range-checked as well.
        const int sec = eff.msec / 1000;
        logmsg(6, "set time 20%d-%d-%d  %d:%d:%d", eff.year, eff.month, eff.day, eff.hour, eff.minute, sec);
        if (eff.year > 99 || eff.month < 1 || eff.month > 12 || eff.day < 1 || eff.day > 31 || eff.hour > 23 ||
            eff.minute > 59 || sec > 59) {
            logmsg(3, "%d: time out of range, clock not set", __LINE__);
            break;
        }
        // Twelve bytes hold any 32-bit int, sign and terminator included.
        char f[6][12];
        std::snprintf(f[0], sizeof f[0], "%d", 2000 + eff.year);
        std::snprintf(f[1], sizeof f[1], "%d", eff.month);
        std::snprintf(f[2], sizeof f[2], "%d", eff.day);
        std::snprintf(f[3], sizeof f[3], "%d", eff.hour);
        std::snprintf(f[4], sizeof f[4], "%d", eff.minute);
        std::snprintf(f[5], sizeof f[5], "%d", sec);
        const char* argv[] = {"rtc_tm", "ss", f[0], f[1], f[2], f[3], f[4], f[5], nullptr};
        _eval(argv);
        break;
    }
    case ENC_IEC_DIGEST:
        // The effect was computed from the frame's contents, so its range is checked against the
        // length of the frame given here before it is hashed.
        if (eff.offset >= 0 && eff.len > 0 && eff.offset + eff.len <= frame_len)
            MD5Update(&enc_md5_ctx, frame + eff.offset, static_cast<size_t>(eff.len));
        break;
    case ENC_IEC_UPD_START:
        // A start discards any digest in progress and clears the result, so the blocks that follow
        // are hashed from a fresh context.
        MD5Init(&enc_md5_ctx);
        enc_upd_result = 0;
        break;
    case ENC_IEC_UPD_END:
        // The end only flips the sign of the result and leaves the digest context as it is; a
        // result of 0 stays 0.
        enc_upd_result = -enc_upd_result;
        break;
    default:
        break;
    }
}
