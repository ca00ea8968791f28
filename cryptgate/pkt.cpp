/*
 * Turns IEC frames and short status codes into EB-framed secure packets and back, enforcing per
 * message type which of time, random, signature and key index must travel along. Upward,
 * enc_dev_to_sta classifies a terminal frame, collects its items, has enc_pkt_build wrap it in the
 * session's frame buffer and sends it. Downward, enc_pkt_parse checks the framing and sum, has
 * enc_decipher_check decipher and verify, then splits the payload for the caller. Refusals mostly
 * answer through enc_send_status, which reuses that same session buffer. The session carries the
 * peer object and the random values from one call to the next.
 */
#include "cryptgate/pkt.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "cryptgate/chip.h"
#include "cryptgate/dump.h"
#include "cryptgate/iec.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// enc_security_row_of uses the type as the index, so the rows must stay in type order. Type 0
// carries no items, while types 7 and 8 carry all four. Signature and key are set together in each
// row, which the test of both in enc_decipher_check relies on.
const enc_security_row enc_security_table[9] = {
    {0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {2, 0, 1, 0, 0}, {3, 0, 1, 1, 1}, {4, 1, 0, 0, 0},
    {5, 1, 0, 1, 1}, {6, 1, 1, 0, 0}, {7, 1, 1, 1, 1}, {8, 1, 1, 1, 1},
};

// Indexed by the low three flag bits, so all eight entries must exist; the four object names
// likewise cover the two top bits.
const char* const enc_ide_names[8] = {"Dev", "Mst", "Mng", "", "", "", "", ""};
const char* const enc_obj_names[4] = {"Mst", "Mng", "Gw", ""};

namespace {

// Bytes on the wire of each item. A type with all four needs 6 + 8 + 64 + 1 = 79 bytes.
constexpr int kTimeLen = 6, kRandomLen = 8, kSignLen = 64, kKeyLen = 1;

// The replay checks can be switched off by settings, and decryption by a
// volatile key; each run says so once.
struct {
    bool time, random, bypass;
} warned;

void warn_once(bool& flag, const char* text)
{
    if (flag) return;
    flag = true;
    logmsg(4, "%s", text);
}

// The parameters depend on peer_obj, which enc_pkt_parse takes from the flags byte. It has to be
// set before any chip call for that frame.
enc_cipher_params params_of(const enc_session* s) { return {s->peer_obj == 1, s->tool_id, s->r}; }

// The row fields are 0 or 1, so they act as switches on the lengths: signature and key alone give
// 65.
int items_len(const enc_security_row* row)
{
    return row->time * kTimeLen + row->random * kRandomLen + row->sign * kSignLen + row->key * kKeyLen;
}

// A failure of the upgrade signature frame is recorded only for an
// authenticated station.
void record_upd(const enc_session* s, int failure)
{
    if (enc_station_authenticated(s)) enc_upd_result = failure;
}

}  // namespace

// Lets each warning be logged once more, for the start of a new run.
void enc_pkt_warnings_reset() { warned = {false, false, false}; }

// Returns null for a type outside 0 to 8, such as the status types 0x1F and 0x45.
const enc_security_row* enc_security_row_of(int type)
{
    return type >= 0 && type <= 8 ? &enc_security_table[type] : nullptr;
}

uint8_t enc_sum8(const uint8_t* bytes, int n)
{
    uint8_t s = 0;
    for (int i = 0; i < n; ++i) s = static_cast<uint8_t>(s + bytes[i]);
    return s;
}

// Total size of the frame at the read position, or 0 until its length field has arrived. The field
// counts the two flag bytes and the payload; the other six bytes are both EB marks, the field
// itself, the sum and D7. EB 00 0C therefore gives 12 + 6 = 18. The marks are not checked here,
// enc_pkt_parse does that.
int enc_pkt_length(const enc_buf* rx)
{
    if (rx->write - rx->read < 3) return 0;
    const uint8_t* p = rx->data.data() + rx->read;
    return (p[1] << 8 | p[2]) + 6;
}

int enc_check_time(const uint8_t t[6])
{
    struct tm tm {};
    // The year byte counts from 2000 and tm_year from 1900, so 24 becomes 124; the month arrives
    // as 1 to 12 and tm_mon wants 0 to 11.
    tm.tm_year = 100 + t[0];
    tm.tm_mon = t[1] - 1;
    tm.tm_mday = t[2];
    tm.tm_hour = t[3];
    tm.tm_min = t[4];
    tm.tm_sec = t[5];
    tm.tm_isdst = 0;
    const long frame = static_cast<long>(std::mktime(&tm));
    const long now = static_cast<long>(std::time(nullptr));
    // Works in both directions, since the peer's clock may be ahead or behind: 58 seconds off
    // passes, 59 is refused.
    if (std::labs(frame - now) < 59) return 0;
    logmsg(3, "%d: time err, now %ld, pkt %ld", __LINE__, now, frame);
    return -1;
}

int enc_check_random(const uint8_t r[8], const enc_session* s)
{
    // Two values are accepted: the session's r, and last_random, which enc_dev_to_sta overwrites
    // with each upward frame that carries a random. An echo of an older upward random no longer
    // matches.
    if (std::memcmp(r, s->r, 8) == 0 || std::memcmp(r, s->last_random, 8) == 0) return 0;
    logmsg(3, "%d: RANDOM err", __LINE__);
    logmsg(3, "%d: pkt %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", __LINE__, r[0], r[1], r[2], r[3], r[4], r[5], r[6],
           r[7]);
    const uint8_t* a = s->r;
    logmsg(3, "%d: r1 %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", __LINE__, a[0], a[1], a[2], a[3], a[4], a[5], a[6],
           a[7]);
    const uint8_t* b = s->last_random;
    logmsg(3, "%d: rr %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", __LINE__, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
           b[7]);
    return -1;
}

int enc_pkt_encrypt(enc_session* s, const uint8_t* payload, int n, uint8_t* out, int* out_len)
{
    return enc_chip_encrypt(params_of(s), payload, n, out, out_len);
}

// On entry *plain_len is the room in plain, on success the length written. Returns -1 once a check
// has failed, after sending a status or, for type 8, recording the result. A payload whose lengths
// don't add up returns 0 on purpose, because enc_pkt_parse repeats those tests and refuses it
// there.
int enc_decipher_check(enc_port* port, enc_session* s, const uint8_t* cipher, int n, uint8_t* plain, int* plain_len)
{
    const bool bypass = nvtmp_get("enc_disabledecip") != nullptr;
    if (bypass) {
        warn_once(warned.bypass, "decryption bypassed (enc_disabledecip): payloads are taken as plain");
        if (n >= *plain_len) {
            enc_send_status(port, 0x1F, ENC_SW_DECRYPT);
            return -1;
        }
        std::memcpy(plain, cipher, static_cast<size_t>(n));
        *plain_len = n;
    } else {
        int room = *plain_len;
        if (enc_chip_decrypt(params_of(s), cipher, n, plain, &room) != 0) {
            enc_send_status(port, 0x1F, ENC_SW_DECRYPT);
            return -1;
        }
        *plain_len = room;
    }
    // For object 1 the work ends with deciphering; the item checks below apply to the other
    // objects.
    if (s->peer_obj == 1) return 0;

    const int plen = *plain_len;
    if (plen < 1) return 0;  // no type: the parse refuses it
    const int t = plain[0];
    const enc_security_row* row = enc_security_row_of(t);
    if (!row) return 0;
    int block = 1;
    if (t < 8) {
        if (plen < 2) return 0;
        // Offset of the two-byte item length. Types below 8 have a type byte, a length byte and
        // the IEC frame before it, so a 6-byte frame puts it at 8; type 8 has no IEC frame and
        // keeps offset 1.
        block = 2 + plain[1];
    }
    if (block + 2 > plen) return 0;  // the parse refuses the lengths
    const int m = plain[block] << 8 | plain[block + 1];
    const uint8_t* items = plain + block + 2;
    if (block + 2 + m > plen) return 0;
    // A block too short for the items its type must carry would skip the
    // checks: it is refused as a failed signature.
    if (m < items_len(row)) {
        logmsg(3, "%d: sign err", __LINE__);
        if (t == 8)
            record_upd(s, -1);
        else
            enc_send_status(port, 0x1F, ENC_SW_SIGN);
        return -1;
    }
    if (row->sign && row->key) {
        // The key index is the last item byte. The length test above guarantees at least 65 bytes
        // here, so m - 1 cannot go below zero.
        const uint8_t key = items[m - 1];
        if (t == 8) {
            logmsg(6, "check 08");
            // MD5Final finishes the context it is given, so it works on a copy and the running
            // digest of the upgrade data can still be continued or checked again.
            MD5_CTX copy = enc_md5_ctx;
            uint8_t digest[16];
            MD5Final(digest, &copy);
            if (enc_chip_verify(key, digest, 16, items, m - 1) != 0) {
                logmsg(3, "%d: check sign err", __LINE__);
                record_upd(s, -1);
                return -1;
            }
        } else {
            logmsg(6, "check sign");
            // Unlike type 8, the signed data is the IEC frame itself: plain[1] bytes from plain +
            // 2, followed by the items without the key byte.
            if (enc_chip_verify(key, plain + 2, plain[1], items, m - 1) != 0) {
                logmsg(3, "%d: sign err", __LINE__);
                enc_send_status(port, 0x1F, ENC_SW_SIGN);
                return -1;
            }
        }
    }
    // The setting is read again for each frame, so a change takes effect without a restart. The
    // bypass also leaves out this check, but not the signature and random checks.
    if (row->time && !bypass) {
        if (nvram_int("enc_checktime") == 1) {
            logmsg(6, "check tm");
            if (enc_check_time(items) != 0) {
                logmsg(3, "%d: time err", __LINE__);
                if (t == 8)
                    record_upd(s, -2);
                else
                    enc_send_status(port, 0x1F, ENC_SW_TIME);
                return -1;
            }
        } else {
            warn_once(warned.time, "time check off (enc_checktime): replayed frames are not refused");
        }
    }
    if (row->random) {
        if (nvram_int("enc_checkradom") == 1) {
            logmsg(6, "check random");
            // The random follows the time when the type has one, so it starts at offset 6 for type
            // 7 and at 0 for a type without time.
            if (enc_check_random(items + (row->time ? kTimeLen : 0), s) != 0) {
                if (t == 8)
                    record_upd(s, -3);
                else
                    enc_send_status(port, 0x1F, ENC_SW_RANDOM);
                return -1;
            }
        } else {
            warn_once(warned.random, "random check off (enc_checkradom): replayed frames are not refused");
        }
    }
    return 0;
}

// Deciphers certificate data, whose tail is time, signature and key index. It sends no status
// itself; the caller learns of a failure from -1, and *out_len changes only on success.
int enc_cert_decipher_check(enc_session* s, const uint8_t* data, int n, uint8_t* out, int* out_len)
{
    int room = *out_len;
    if (enc_chip_decrypt(params_of(s), data, n, out, &room) != 0) return -1;
    logmsg(6, "cer sign");
    if (room < kTimeLen + kSignLen + kKeyLen) {
        logmsg(3, "%d: sign err", __LINE__);
        return -1;
    }
    if (enc_chip_verify(out[room - 1], out, room - 1, nullptr, 0) != 0) {
        logmsg(3, "%d: sign err", __LINE__);
        return -1;
    }
    // 71 is 6 + 64 + 1, the length of the tail. With 100 bytes deciphered the time is at 29 to 34,
    // the signature at 35 to 98 and the key index at 99. The size test above keeps this offset
    // from going negative.
    if (enc_check_time(out + room - 71) != 0) {
        logmsg(3, "%d: time err", __LINE__);
        return -1;
    }
    *out_len = room;
    return 0;
}

// Returns 0 for an accepted frame, -2 when more bytes are needed, -1 when no frame starts at the
// read position, and 1 for a complete frame that is refused. The read position is never moved, so
// the caller must skip the frame or the byte. On entry *type is the wanted type or -1 for any, and
// *count is the number of items expected.
int enc_pkt_parse(enc_port* port, enc_session* s, int* type, enc_buf* rx, enc_iec_ref* iec, enc_item* items,
                  int* count)
{
    uint8_t* p = rx->data.data() + rx->read;
    const int avail = rx->write - rx->read;
    if (avail < ENC_PKT_MIN) return -2;
    if (p[0] != 0xEB || p[3] != 0xEB) return -1;
    const int l = p[1] << 8 | p[2];
    // Longer than a receive buffer (or shorter than its flags): it could
    // never complete, so no frame starts here.
    if (l < 2 || l + 6 > rx->capacity) return -1;
    if (avail < l + 6) return -2;
    if (p[l + 5] != 0xD7) return -1;
    logmsg(6, "PKT (%d-%d)", rx->read, rx->read + l + 6);

    // The sum covers the L bytes from the first flag byte on, not the header. In EB 00 05 EB 00 00
    // 76 00 00 76 D7 they add up to 76.
    const uint8_t sum = enc_sum8(p + 4, l);
    if (sum != p[l + 4]) {
        logmsg(3, "%d: cks err, want %02x but %02x", __LINE__, sum, p[l + 4]);
        enc_send_status(port, 0x1F, ENC_SW_CHECKSUM);
        return 1;
    }
    const uint8_t flags = p[5];
    const bool enc = flags & 0x08;
    // Stored before deciphering because params_of and enc_decipher_check read it; enc_pkt_build
    // later puts it into the flags of the replies.
    s->peer_obj = static_cast<uint8_t>(flags >> 6);
    logmsg(6, "R IDE:%s, ENC:%d, OBJ:%s", enc_ide_names[flags & 7], enc ? 1 : 0, enc_obj_names[s->peer_obj]);

    uint8_t plain[1024];
    uint8_t* pl = p + 6;
    int plen = l - 2;
    if (enc) {
        if (!enc_may_decipher(s)) {
            logmsg(3, "%d: encrypted frame refused in status %d", __LINE__, s->state);
            enc_send_status(port, 0x1F, ENC_SW_TYPE);
            return 1;
        }
        int room = sizeof plain;
        if (enc_decipher_check(port, s, pl, plen, plain, &room) != 0) {
            logmsg(3, "%d: decipher err", __LINE__);
            return 1;
        }
        pl = plain;
        plen = room;
        if (enc_pkt_dump) {
            logmsg(6, "decipher");
            enc_dump_payload(pl, plen);
        }
    }
    if (!type || plen < 1) {
        logmsg(3, "%d: type err", __LINE__);
        return 1;
    }
    const int t = pl[0];
    if (*type != -1 && *type != t) {
        logmsg(3, "%d: type wrong %02x, want %02x", __LINE__, t, *type);
        return 1;
    }
    *type = t;

    int block = 1;
    if (t < 8) {
        const int n = plen >= 2 ? pl[1] : -1;
        if (n < 0 || 2 + n > plen) {
            logmsg(3, "%d: iec len err", __LINE__);
            return 1;
        }
        // Classify the IEC frame in a view over its bytes.
        static enc_buf view;
        // The view borrows the payload bytes without copying. Its capacity and write position both
        // end at n, so the IEC check sees this frame and nothing after it.
        view.capacity = n;
        view.read = 0;
        view.write = n;
        view.data_ptr = pl + 2;
        int cls = -1;
        enc_iec_effect eff{};
        if (enc_iec_check(&view, &cls, &eff) != n) cls = -1;  // no IEC frame, or not exactly one
        const int app = cls < 0 ? -1 : enc_class_to_apptype(cls);
        // The type decides which items were demanded, so it must be the one that the IEC content
        // itself calls for. Otherwise a frame could name a type with fewer items than its content
        // needs.
        if (app != t) {
            logmsg(3, "%d: iectype = %02x ", __LINE__, cls);
            logmsg(3, "%d: apptype err: waittype = %02x decrypttype = %02x", __LINE__, t, app);
            enc_send_status(port, 0x1F, ENC_SW_APPTYPE);
            return 1;
        }
        // A caller that passes no iec gets just the type: the frame counts as accepted with zero
        // items, and its effects are not applied.
        if (!iec) {
            logmsg(6, "iecfield wrong %02x", t);
            if (count) *count = 0;
            return 0;
        }
        // Class 1 is the one that enc_dev_to_sta also sends plain; any other class must arrive
        // encrypted.
        if (!enc && cls != 1) {
            logmsg(3, "%d: unencrypted, iectype = %d", __LINE__, cls);
            enc_send_status(port, 0x1F, ENC_SW_CLEAR);
            return 1;
        }
        // Only a deciphered, checked frame of an authenticated station sets
        // the clock or moves the upgrade check.
        if (enc_station_authenticated(s)) enc_iec_apply(eff, pl + 2, n);
        // A positive result from 1 to 3 picks its row, so 2 reports "upd time err". It is cleared
        // afterwards, so each result is reported once.
        if (enc_upd_result > 0) {
            static const struct {
                const char* text;
                uint16_t code;
            } report[3] = {{"upd sign err", ENC_SW_SIGN}, {"upd time err", ENC_SW_TIME}, {"upd random err", ENC_SW_RANDOM}};
            if (enc_upd_result <= 3) {
                logmsg(3, "%d: %s", __LINE__, report[enc_upd_result - 1].text);
                enc_send_status(port, 0x1F, report[enc_upd_result - 1].code);
            }
            enc_upd_result = 0;
        }
        // Copied out because the payload may lie in the local plain buffer, which is gone after
        // the return. The length is one byte, so the caller's buffer must take up to 255 bytes.
        std::memcpy(iec->data, pl + 2, static_cast<size_t>(n));
        iec->len = n;
        block = 2 + n;
    }
    if (block + 2 > plen) {
        logmsg(3, "%d: left wrong %d/%d", __LINE__, plen - block, 0);
        return 1;
    }
    const int m = pl[block] << 8 | pl[block + 1];
    if (block + 2 + m > plen) {
        logmsg(3, "%d: left wrong %d/%d", __LINE__, plen - block - 2, m);
        return 1;
    }
    const uint8_t* ib = pl + block + 2;
    int left = m;
    const int want = count ? *count : 0;
    for (int i = 0; i < want; ++i) {
        enc_item& it = items[i];
        // An item with a preset length needs that many bytes; one with length 0 takes whatever is
        // left, up to its max. A variable item therefore belongs last, as a fixed one after it
        // would find nothing left.
        if (it.len > 0 ? left < it.len : left > it.max) {
            logmsg(3, "%d: iseafield wrong %02x idx %d/%d %d left %d", __LINE__, t, i, want, it.len > 0 ? it.len : it.max,
                   left);
            return 1;
        }
        // The length found is written back for the caller, so an item array used again must have
        // its variable lengths set to 0 first.
        if (it.len == 0) it.len = left;
        std::memcpy(it.data, ib, static_cast<size_t>(it.len));
        ib += it.len;
        left -= it.len;
    }
    // The items must use up the block exactly. With no count given, only an empty block passes.
    if (left != 0) {
        logmsg(3, "%d: left wrong %d/%d", __LINE__, left, m);
        return 1;
    }
    if (count) *count = want;
    return 0;
}

// Writes one frame at buf's read position and sets the write position to its end, replacing what
// was there. Returns -1 before touching the buffer if something doesn't fit or the chip fails. The
// payload is first gathered elsewhere, so iec and items may point into buf itself.
int enc_pkt_build(enc_session* s, int type, enc_buf* buf, const enc_iec_ref* iec, const enc_item* items, int count,
                  bool encrypt)
{
    const int room = buf->capacity - buf->read;
    if (room < ENC_PKT_MIN) {
        logmsg(3, "%d: buf len err", __LINE__);
        return -1;
    }
    static uint8_t payload[ENC_BUF_SIZE];
    int pl = 0;
    payload[pl++] = static_cast<uint8_t>(type);
    if (type < 8) {
        if (!iec || iec->len < 0 || iec->len > 255 || ENC_PKT_MIN + 2 + iec->len > room) {
            logmsg(3, "%d: iec len err", __LINE__);
            return -1;
        }
        payload[pl++] = static_cast<uint8_t>(iec->len);
        if (iec->len) std::memcpy(payload + pl, iec->data, static_cast<size_t>(iec->len));
        pl += iec->len;
    }
    int m = 0;
    // Items with length 0 or less are left out here and in the copy below; the two loops must
    // agree or the length field would be wrong.
    for (int i = 0; i < count; ++i) m += items[i].len > 0 ? items[i].len : 0;
    // The item length field has two bytes, hence the 0xFFFF limit.
    if (ENC_PKT_MIN + pl + 2 + m > room || m > 0xFFFF) {
        logmsg(3, "%d: isea len err", __LINE__);
        return -1;
    }
    payload[pl++] = static_cast<uint8_t>(m >> 8);
    payload[pl++] = static_cast<uint8_t>(m);
    for (int i = 0; i < count; ++i) {
        if (items[i].len <= 0) continue;
        // An item with a length but no data is sent as zero bytes, which keeps its place in the
        // block.
        if (items[i].data)
            std::memcpy(payload + pl, items[i].data, static_cast<size_t>(items[i].len));
        else
            std::memset(payload + pl, 0, static_cast<size_t>(items[i].len));
        pl += items[i].len;
    }
    const uint8_t* body = payload;
    uint8_t cipher[1024];
    if (encrypt) {
        int cl = sizeof cipher;
        if (enc_pkt_encrypt(s, payload, pl, cipher, &cl) != 0) {
            logmsg(3, "%d: cipher err", __LINE__);
            return -1;
        }
        // Tested again because the cipher text need not be as long as the plain payload that was
        // measured above.
        if (cl + ENC_PKT_MIN > room) {
            logmsg(3, "%d: cipher len err", __LINE__);
            return -1;
        }
        body = cipher;
        pl = cl;
    }
    uint8_t* f = buf->data.data() + buf->read;
    // L counts the two flag bytes too. A 6-byte S frame gives a payload of 1 + 1 + 6 + 2 = 10, so
    // L is 12 and the whole frame 18 bytes.
    const int l = pl + 2;
    f[0] = 0xEB;
    f[1] = static_cast<uint8_t>(l >> 8);
    f[2] = static_cast<uint8_t>(l);
    f[3] = 0xEB;
    f[4] = 0x00;
    // Bit 3 marks encryption and the top two bits the object, so an encrypted frame for object 1
    // has 0x48.
    f[5] = static_cast<uint8_t>((encrypt ? 0x08 : 0) | (s->peer_obj & 3) << 6);
    logmsg(6, "S IDE:%s, ENC:%d, OBJ:%s", enc_ide_names[0], encrypt ? 1 : 0, enc_obj_names[s->peer_obj & 3]);
    std::memmove(f + 6, body, static_cast<size_t>(pl));
    // Must come after the flags and the body are in place, since it adds them up.
    f[l + 4] = enc_sum8(f + 4, l);
    f[l + 5] = 0xD7;
    buf->write = buf->read + l + 6;
    return 0;
}

// Sends a two-byte code, high byte first, as a plain frame on the port. Returns 1 when sent and -1
// without a session or when building or sending fails. The type must be 8 or more, because lower
// types need an IEC frame and none is given.
int enc_send_status(enc_port* port, int type, uint16_t code)
{
    enc_session* s = port->session;
    if (!s) return -1;
    uint8_t item[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    enc_item it = {item, 2, 2};
    if (enc_pkt_build(s, type, &s->frame, nullptr, &it, 1, false) != 0) return -1;
    if (!port->tx_hook || port->tx_hook(port, &s->frame) < 0) return -1;
    return 1;
}

// Joins numbered parts of a long message in rec. Returns 1 while parts are missing, 0 when the
// last one is in, and -1 after a refusal. The last part is not acknowledged here, so the answer to
// it is left to the caller.
int enc_pkt_mul(enc_port* port, enc_multipkt* rec, int index, int total, const uint8_t* data, int n, bool ack)
{
    logmsg(6, "pkt mul %d/%d %d", index, total, n);
    rec->total = total;
    if (index < 1 || index > total) {
        enc_send_status(port, 0x45, ENC_SW_MULTIPKT);
        return -1;
    }
    // Part 1 restarts the sequence at any point, even in the middle of another message.
    if (index == 1) rec->last = 0;
    // Parts must come in order without gaps or repeats. After part 2, a part 4 resets the record,
    // and the sender has to begin again with part 1.
    if (index != rec->last + 1) {
        logmsg(3, "%d: old %d, new %d", __LINE__, rec->last, index);
        rec->last = 0;
        enc_send_status(port, 0x45, ENC_SW_MULTIPKT);
        return -1;
    }
    rec->last = index;
    if (index == 1) rec->length = 0;
    // A negative n is tested first, because in unsigned arithmetic 10 + (-1) would wrap to 9 and
    // pass. The >= keeps at least one byte of the buffer unused.
    if (n < 0 || static_cast<unsigned>(rec->length) + static_cast<unsigned>(n) >= sizeof rec->data) {
        logmsg(3, "%d: overflow %d+%d>%d", __LINE__, n, rec->length, static_cast<int>(sizeof rec->data));
        enc_send_status(port, 0x45, ENC_SW_MULTIPKT);
        return -1;
    }
    logmsg(6, "Cer mul %d/%d %d+%d", rec->last, rec->total, n, rec->length);
    std::memcpy(rec->data + rec->length, data, static_cast<size_t>(n));
    rec->length += n;
    if (index == total) return 0;
    if (ack && enc_send_status(port, 0x45, ENC_SW_OK) < 0) return -1;
    return 1;
}

// Returns 0 once the frame was handed to the uplink, -2 when the IEC frame is incomplete, -1 when
// it is none, and 1 when the secure frame could not be built. In the first two failures rx is not
// consumed; with 1 the frame is already taken out.
int enc_dev_to_sta(enc_session* s, enc_buf* rx)
{
    rx->data_ptr = rx->data.data();
    int cls = 0;
    const int len = enc_iec_check(rx, &cls);
    if (len == ENC_IEC_INCOMPLETE) return -2;
    if (len < 0 || len > 255) {  // the secure frame's IEC length is one byte
        logmsg(3, "%d: iec chk err", __LINE__);
        return -1;
    }
    const int t = enc_class_to_apptype(cls);
    const bool encrypt = cls != 1;
    logmsg(6, "IEC %d, APP %02X, ENC:%d", cls, t, encrypt ? 1 : 0);
    const enc_security_row* row = enc_security_row_of(t);

    // Items in table order.  Time is the local time now, random a fresh
    // chip random, and the signature the chip's over the IEC frame and
    // the items before it, with the gateway's key index.
    uint8_t tm6[kTimeLen] = {0};
    uint8_t sig[kSignLen] = {0};
    uint8_t key = 6;
    const std::time_t now = std::time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // The same layout that enc_check_time reads: tm_year 124 goes out as 24, and the month as 1 to
    // 12.
    tm6[0] = static_cast<uint8_t>(lt.tm_year % 100);
    tm6[1] = static_cast<uint8_t>(lt.tm_mon + 1);
    tm6[2] = static_cast<uint8_t>(lt.tm_mday);
    tm6[3] = static_cast<uint8_t>(lt.tm_hour);
    tm6[4] = static_cast<uint8_t>(lt.tm_min);
    tm6[5] = static_cast<uint8_t>(lt.tm_sec);
    // Drawn straight into the session, so that enc_check_random can later accept the peer's echo
    // of it. This has to happen before signing, as the signature covers it.
    if (row->random) enc_chip_random(s->last_random);
    if (row->sign) {
        // Room for the longest case: 255 + 6 + 8 = 269 bytes.
        uint8_t msg[255 + kTimeLen + kRandomLen];
        int ml = 0;
        std::memcpy(msg, rx->data.data() + rx->read, static_cast<size_t>(len));
        ml = len;
        if (row->time) {
            std::memcpy(msg + ml, tm6, kTimeLen);
            ml += kTimeLen;
        }
        if (row->random) {
            std::memcpy(msg + ml, s->last_random, kRandomLen);
            ml += kRandomLen;
        }
        int room = kSignLen;
        if (enc_chip_sign(msg, ml, sig, &room) != 0 || room != kSignLen) std::memset(sig, 0, sizeof sig);
    }
    // The order is fixed: the receiving side finds time first, random after it and the key index
    // as the last byte.
    enc_item items[4];
    int count = 0;
    if (row->time) items[count++] = {tm6, kTimeLen, kTimeLen};
    if (row->random) items[count++] = {s->last_random, kRandomLen, kRandomLen};
    if (row->sign) items[count++] = {sig, kSignLen, kSignLen};
    if (row->key) items[count++] = {&key, kKeyLen, kKeyLen};

    uint8_t frame[255];
    std::memcpy(frame, rx->data.data() + rx->read, static_cast<size_t>(len));
    rx->read += len;
    enc_iec_ref iec = {frame, len};
    // Building starts at the read position, so both are reset to give the new frame the full
    // capacity.
    s->frame.read = 0;
    s->frame.write = 0;
    if (enc_pkt_build(s, t, &s->frame, &iec, items, count, encrypt) != 0) return 1;
    // The send can fail on the link that owns this session, and closing that link frees the
    // session together with the frame buffer. Nothing after this call may use s.
    enc_up_tx(&s->frame);
    return 0;
}
