// IEC 101/104 converter: ASDU conversion.  The two dispatch tables decide by
// type identification and cause what is answered and what crosses; one
// sender per ASDU shape re-sizes the cause, the common address and the
// object addresses between the field lengths of the two sides.
//
// Every count and length read from a frame is checked against the frame
// before it is used, and every converted frame is sized up front: a frame
// that would not fit its length octet is refused, never cut.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/platform/log.h"
#include "core/link.h"
#include "protocols/conv101.h"

namespace {

const conv101_params_rec& P = CONV101_params;

int h1() { return 2 + P.rsnlen_101 + P.publen_101; }
int h4() { return 2 + P.rsnlen_104 + P.publen_104; }

void log_overrun(const dtu_link* link, int ti)
{
    logmsg(6, "(%d)asdu short or overrun, TI %d\r\n", link->link_no, ti);
}

void log_wide(const dtu_link* link, int ti)
{
    logmsg(4, "(%d)address too wide, TI %d dropped\r\n", link->link_no, ti);
}

void log_long(const dtu_link* link, int len, int ti)
{
    logmsg(4, "(%d)frame too long %d, TI %d dropped\r\n", link->link_no, len, ti);
}

// The cause that selects a row: the low six bits of the cause field's first
// octet.  The T and P/N bits and the originator address travel unchanged in
// the copied field, so a negative confirmation crosses as one.
unsigned cause_of(const uint8_t* asdu) { return asdu[2] & 0x3F; }

// A field of `from` octets written as one of `to` octets: the first octets
// copied, zeros added.  An address whose value needs more than `to` octets is
// refused (false): its cut value would name another object or station.
bool resize(uint8_t* dst, const uint8_t* src, int from, int to, bool address)
{
    if (address)
        for (int i = to; i < from; ++i)
            if (src[i]) return false;
    for (int i = 0; i < to; ++i) dst[i] = i < from ? src[i] : 0;
    return true;
}

// The ASDU being built, in a zeroed frame buffer sized for the largest frame
// of either side.  `cap` is the ASDU's final length, fixed before building.
struct asdu_out {
    std::array<uint8_t, CONV101_FT12_MAX + 1> frame{};
    int at;        // offset of the ASDU in frame
    int cap;       // ASDU length
    int pos = 0;
    bool ok = true;

    asdu_out(int offset, int len) : at(offset), cap(len) {}
    uint8_t* room(int n)
    {
        if (!ok || n < 0 || n > cap - pos) {
            ok = false;
            return nullptr;
        }
        uint8_t* p = frame.data() + at + pos;
        pos += n;
        return p;
    }
    void copy(const uint8_t* src, int n)
    {
        if (uint8_t* p = room(n)) std::memcpy(p, src, static_cast<size_t>(n));
    }
    // false only when the address does not fit; overruns show in `ok`
    bool addr(const uint8_t* src, int from, int to)
    {
        uint8_t* p = room(to);
        return !p || resize(p, src, from, to, true);
    }
};

// The device's frame: its ASDU and the ASDU's length; false when the ASDU is
// shorter than its header.
bool asdu101(const uint8_t* frame, const uint8_t** S, int* s)
{
    *S = frame + 5 + P.addlen;
    *s = frame[1] - 1 - P.addlen;
    return *s >= h1();
}

bool asdu104(const uint8_t* apdu, const uint8_t** N, int* t)
{
    *N = apdu + 6;
    *t = apdu[1] - 4;
    return *t >= h4();
}

// Output toward the network: an ASDU of n octets after the 6-octet APCI.
bool i_fits(const dtu_link* link, int n, int ti)
{
    if (n + 4 > CONV101_APDU_MAX_L) {
        log_long(link, n + 4, ti);
        return false;
    }
    return true;
}

void send_i(dtu_link* link, asdu_out& o, int ti)
{
    if (!o.ok) {
        log_overrun(link, ti);
        return;
    }
    const uint32_t ns = CONV101_send_seq, nr = CONV101_recv_seq;
    uint8_t* f = o.frame.data();
    f[0] = 0x68;
    f[1] = static_cast<uint8_t>(o.cap + 4);
    f[2] = static_cast<uint8_t>((ns & 0x7F) << 1);
    f[3] = static_cast<uint8_t>((ns >> 7) & 0xFF);
    f[4] = static_cast<uint8_t>((nr & 0x7F) << 1);
    f[5] = static_cast<uint8_t>((nr >> 7) & 0xFF);
    if (conv101_to_net(link, std::span<const uint8_t>(f, static_cast<size_t>(o.cap) + 6)) == 0) {
        ++CONV101_send_seq;
        CONV101_told_seq = nr;
    }
}

// Output toward the serial ports: an ASDU of n octets in a variable frame.
bool var_fits(const dtu_link* link, int n, int ti)
{
    if (1 + P.addlen + n > CONV101_FT12_MAX_L) {
        log_long(link, 1 + P.addlen + n, ti);
        return false;
    }
    return true;
}

int var_at() { return 5 + P.addlen; }

void send_var(void* arg, dtu_link* link, asdu_out& o, int ti, int fcb, int fcv, int fc)
{
    if (!o.ok) {
        log_overrun(link, ti);
        return;
    }
    const int l = 1 + P.addlen + o.cap;
    uint8_t* f = o.frame.data();
    f[0] = 0x68;
    f[1] = static_cast<uint8_t>(l);
    f[2] = static_cast<uint8_t>(l);
    f[3] = 0x68;
    f[4] = static_cast<uint8_t>(0x40 | (fcb & 1) << 5 | (fcv & 1) << 4 | (fc & 0x0F));
    conv101_put_lkaddr(f + 5);
    f[4 + l] = ft12_sum(f + 4, static_cast<uint16_t>(l));
    f[5 + l] = 0x16;
    conv101_to_ser(arg, link, std::span<const uint8_t>(f, static_cast<size_t>(l) + 6));
}

// The parameter items of TI 202 replies and TI 203, from `from` to the end
// of an ASDU of `len` octets: each an address, one octet, a length octet m
// and m value octets.  -1 when the last item runs past the end.
int count_items(const uint8_t* a, int len, int from, int ifolen)
{
    int items = 0;
    int pos = from;
    while (pos < len) {
        if (len - pos < ifolen + 2) return -1;
        pos += ifolen + 2 + a[pos + ifolen + 1];
        if (pos > len) return -1;
        ++items;
    }
    return items;
}

// Copies the parameter items, each address re-sized; false when an address
// does not fit.
bool copy_items(asdu_out& o, const uint8_t* a, int len, int from, int ifo_from, int ifo_to)
{
    for (int pos = from; pos < len && o.ok;) {
        const int m = a[pos + ifo_from + 1];
        if (!o.addr(a + pos, ifo_from, ifo_to)) return false;
        o.copy(a + pos + ifo_from, 2 + m);
        pos += ifo_from + 2 + m;
    }
    return true;
}

void send_i_params(const uint8_t* frame, dtu_link* link)
{
    const uint8_t* S;
    int s;
    if (!asdu101(frame, &S, &s)) return log_overrun(link, s > 0 ? S[0] : 0);
    const int from = h1() + 3;
    const int items = from <= s ? count_items(S, s, from, P.ifolen_101) : -1;
    if (items < 0) return log_overrun(link, S[0]);
    const int n = s + (h4() - h1()) + items * (P.ifolen_104 - P.ifolen_101);
    if (!i_fits(link, n, S[0])) return;
    asdu_out o(6, n);
    if (CONV101_asdu_to104(o.room(h4()), S) != 0) return log_wide(link, S[0]);
    o.copy(S + h1(), 3);
    if (!copy_items(o, S, s, from, P.ifolen_101, P.ifolen_104)) return log_wide(link, S[0]);
    send_i(link, o, S[0]);
}

constexpr conv101_answer NO = conv101_answer::none;
constexpr conv101_answer ACK = conv101_answer::ack;
constexpr conv101_answer ACKD = conv101_answer::ack_dir;

constexpr conv101_row101 rows101[] = {
    {{1, 3, 30, 31}, {2, 3, 5, 20}, ACK, conv101_to104::points},
    {{9, 11, 13}, {1, 2, 3, 5, 20}, ACK, conv101_to104::points},
    {{206, 207}, {3, 37}, ACK, conv101_to104::points},
    {{42}, {3}, ACK, conv101_to104::fault},
    {{45, 46}, {7, 9, 10, 44, 45, 46, 47}, ACK, conv101_to104::single},
    {{45, 46}, {6, 8}, NO, conv101_to104::single},
    {{70}, {4}, NO, conv101_to104::single},
    {{100}, {7}, ACK, conv101_to104::nothing},
    {{100}, {8, 9, 10, 20, 44, 45, 46, 47}, ACK, conv101_to104::single},
    {{100}, {6}, ACKD, conv101_to104::single},
    {{101}, {7, 10, 44, 45, 46, 47}, ACK, conv101_to104::single},
    {{103}, {5, 7, 44, 45, 46, 47}, ACK, conv101_to104::single},
    {{103}, {6}, ACKD, conv101_to104::single},
    {{104}, {6, 7}, NO, conv101_to104::header},
    {{105}, {7, 44, 45, 46, 47}, ACK, conv101_to104::single},
    {{200}, {7, 10}, ACK, conv101_to104::single},
    {{200}, {6}, NO, conv101_to104::single},
    {{201}, {7, 10}, ACK, conv101_to104::single},
    {{201}, {6, 8}, ACKD, conv101_to104::single},
    {{202}, {7, 10}, ACK, conv101_to104::params},
    {{202}, {6}, NO, conv101_to104::params},
    {{203}, {9, 10, 44, 45, 46, 47}, ACK, conv101_to104::header},
    {{203}, {6, 7, 8}, ACKD, conv101_to104::params},
    {{210}, {5, 6, 7}, ACK, conv101_to104::single},
    {{211}, {7, 9, 10, 44, 45, 46, 47}, ACK, conv101_to104::single},
    {{211}, {6}, ACKD, conv101_to104::single},
};

using B = conv101_before;
using T = conv101_to101;
using A = conv101_after;
constexpr conv101_sq ANY = conv101_sq::any;

constexpr conv101_row104 rows104[] = {
    {{1, 3, 30, 31}, {}, conv101_sq::one, B::none, T::single, A::none},
    {{1, 3, 30, 31}, {}, conv101_sq::zero, B::none, T::nothing, A::none},
    {{45, 46}, {6, 8, 10}, ANY, B::none, T::single, A::none},
    {{45, 46}, {7, 9}, ANY, B::ack_dir, T::single, A::none},
    {{70}, {4}, ANY, B::reset_seq, T::nothing, A::s_apdu},
    {{100}, {6, 7, 8, 9, 10}, ANY, B::none, T::single, A::none},
    {{101}, {6}, ANY, B::none, T::single, A::none},
    {{103}, {5, 6, 7, 8, 9}, ANY, B::none, T::single, A::none},
    {{104}, {6, 7}, ANY, B::none, T::unchanged, A::none},
    {{105}, {6}, ANY, B::none, T::single, A::none},
    {{200}, {6}, ANY, B::none, T::single, A::none},
    {{200}, {7}, ANY, B::ack_dir, T::single, A::none},
    {{201}, {6, 7}, ANY, B::none, T::single, A::none},
    {{202}, {6}, ANY, B::none, T::addr_list, A::none},
    {{203}, {6, 7, 9}, ANY, B::s_apdu, T::params, A::none},
    {{203}, {8}, ANY, B::none, T::unchanged, A::none},
    {{210}, {5, 6, 7}, ANY, B::none, T::single, A::s_if_9},
    {{211}, {6, 7, 8}, ANY, B::none, T::single, A::none},
};

template <size_t N>
bool listed(const uint8_t (&list)[N], unsigned v)
{
    for (uint8_t x : list) {
        if (x == 0) return false;
        if (x == v) return true;
    }
    return false;
}

}  // namespace

const std::span<const conv101_row101> CONV101_rows101(rows101);
const std::span<const conv101_row104> CONV101_rows104(rows104);

const conv101_row101* conv101_find_row101(unsigned ti, unsigned cause)
{
    for (const auto& r : rows101)
        if (listed(r.ti, ti) && listed(r.cause, cause)) return &r;
    return nullptr;
}

const conv101_row104* conv101_find_row104(unsigned ti, unsigned cause, unsigned vsq)
{
    const bool sq = vsq & 0x80;
    for (const auto& r : rows104) {
        if (!listed(r.ti, ti)) continue;
        if (r.sq == conv101_sq::one && !sq) continue;
        if (r.sq == conv101_sq::zero && sq) continue;
        if (r.cause[0] == 0 || listed(r.cause, cause)) return &r;
    }
    return nullptr;
}

int CONV101_asdu_to104(uint8_t* dst, const uint8_t* src)
{
    if (!dst) return -1;
    dst[0] = src[0];
    dst[1] = src[1];
    resize(dst + 2, src + 2, P.rsnlen_101, P.rsnlen_104, false);
    return resize(dst + 2 + P.rsnlen_104, src + 2 + P.rsnlen_101, P.publen_101, P.publen_104, true) ? 0 : -1;
}

int CONV101_asdu_to101(const uint8_t* src, uint8_t* dst)
{
    if (!dst) return -1;
    dst[0] = src[0];
    dst[1] = src[1];
    resize(dst + 2, src + 2, P.rsnlen_104, P.rsnlen_101, false);
    return resize(dst + 2 + P.rsnlen_101, src + 2 + P.rsnlen_104, P.publen_104, P.publen_101, true) ? 0 : -1;
}

void CONV101_send_i_hdr(const uint8_t* frame, dtu_link* link)
{
    const uint8_t* S;
    int s;
    if (!asdu101(frame, &S, &s)) return log_overrun(link, s > 0 ? S[0] : 0);
    // Nothing after the header is carried; the network header may be longer
    // than the device's whole ASDU.
    const int n = std::max(s, h4());
    if (!i_fits(link, n, S[0])) return;
    asdu_out o(6, n);
    if (CONV101_asdu_to104(o.room(h4()), S) != 0) return log_wide(link, S[0]);
    send_i(link, o, S[0]);
}

void CONV101_send_i_single(const uint8_t* frame, dtu_link* link)
{
    const uint8_t* S;
    int s;
    if (!asdu101(frame, &S, &s)) return log_overrun(link, s > 0 ? S[0] : 0);
    if (s - h1() < P.ifolen_101) return;
    const int rest = s - h1() - P.ifolen_101;
    const int n = h4() + P.ifolen_104 + rest;
    if (!i_fits(link, n, S[0])) return;
    asdu_out o(6, n);
    if (CONV101_asdu_to104(o.room(h4()), S) != 0) return log_wide(link, S[0]);
    if (!o.addr(S + h1(), P.ifolen_101, P.ifolen_104)) return log_wide(link, S[0]);
    o.copy(S + h1() + P.ifolen_101, rest);
    send_i(link, o, S[0]);
}

void CONV101_send_i_list(const uint8_t* frame, dtu_link* link, int count, int size)
{
    const uint8_t* S;
    int s;
    if (!asdu101(frame, &S, &s)) return log_overrun(link, s > 0 ? S[0] : 0);
    if (count < 0 || size < 0 || count * (P.ifolen_101 + size) > s - h1()) return log_overrun(link, S[0]);
    const int n = s + (h4() - h1()) + count * (P.ifolen_104 - P.ifolen_101);
    if (!i_fits(link, n, S[0])) return;
    asdu_out o(6, n);
    if (CONV101_asdu_to104(o.room(h4()), S) != 0) return log_wide(link, S[0]);
    const uint8_t* obj = S + h1();
    for (int i = 0; i < count; ++i, obj += P.ifolen_101 + size) {
        if (!o.addr(obj, P.ifolen_101, P.ifolen_104)) return log_wide(link, S[0]);
        o.copy(obj + P.ifolen_101, size);
    }
    // Octets after the last object are not carried: zeros end the ASDU.
    send_i(link, o, S[0]);
}

void CONV101_send_i_points(const uint8_t* frame, dtu_link* link)
{
    const uint8_t* S;
    int s;
    if (!asdu101(frame, &S, &s)) return log_overrun(link, s > 0 ? S[0] : 0);
    if (S[1] & 0x80) return CONV101_send_i_single(frame, link);
    int size;
    switch (S[0]) {
    case 1: case 3: size = 1; break;
    case 30: case 31: size = 8; break;
    case 9: case 11: size = 3; break;
    case 13: case 206: case 207: size = 5; break;
    default: return;
    }
    CONV101_send_i_list(frame, link, S[1] & 0x7F, size);
}

void CONV101_send_i_fault(const uint8_t* frame, dtu_link* link)
{
    const uint8_t* S;
    int s;
    if (!asdu101(frame, &S, &s)) return log_overrun(link, s > 0 ? S[0] : 0);
    if (s < h1() + 1) return log_overrun(link, S[0]);
    const int p = S[h1()];
    const int qat = h1() + 2 + 10 * p;
    if (s < qat + 2) return log_overrun(link, S[0]);
    const int q = S[qat];
    const int v = S[qat + 1] == 9 ? 2 : 4;
    const int k = qat + 2;
    if (q * (P.ifolen_101 + v) > s - k) return log_overrun(link, S[0]);
    const int n = k + q * (P.ifolen_104 + v);
    if (!i_fits(link, n, S[0])) return;
    asdu_out o(6, n);
    // The header and the p items go across as the device sent them.
    o.copy(S, k);
    const uint8_t* item = S + k;
    for (int i = 0; i < q; ++i, item += P.ifolen_101 + v) {
        if (!o.addr(item, P.ifolen_101, P.ifolen_104)) return log_wide(link, S[0]);
        o.copy(item + P.ifolen_101, v);
    }
    send_i(link, o, S[0]);
}

void CONV101_send_i_param_read(const uint8_t* frame, dtu_link* link) { send_i_params(frame, link); }
void CONV101_send_i_param_write(const uint8_t* frame, dtu_link* link) { send_i_params(frame, link); }

void CONV101_send_var_hdr(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc)
{
    const uint8_t* N = apdu + 6;
    const int t = apdu[1] - 4;
    if (t < 0) return;
    const int ti = t > 0 ? N[0] : 0;
    if (!var_fits(link, t, ti)) return;
    asdu_out o(var_at(), t);
    o.copy(N, t);
    send_var(arg, link, o, ti, fcb, fcv, fc);
}

void CONV101_send_var_objects(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc)
{
    const uint8_t* N;
    int t;
    if (!asdu104(apdu, &N, &t) || t - h4() < P.ifolen_104) {
        logmsg(6, "invalid data len");
        return;
    }
    const int rest = t - h4() - P.ifolen_104;
    const int n = h1() + P.ifolen_101 + rest;
    if (!var_fits(link, n, N[0])) return;
    asdu_out o(var_at(), n);
    if (CONV101_asdu_to101(N, o.room(h1())) != 0) return log_wide(link, N[0]);
    if (!o.addr(N + h4(), P.ifolen_104, P.ifolen_101)) return log_wide(link, N[0]);
    o.copy(N + h4() + P.ifolen_104, rest);
    send_var(arg, link, o, N[0], fcb, fcv, fc);
}

void CONV101_send_var_sequence(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc)
{
    const uint8_t* N;
    int t;
    if (!asdu104(apdu, &N, &t) || t < h4() + 2) return log_overrun(link, t > 0 ? N[0] : 0);
    const int k = (t - h4() - 2) / P.ifolen_104;
    const int n = t + (h1() - h4()) + k * (P.ifolen_101 - P.ifolen_104);
    if (!var_fits(link, n, N[0])) return;
    asdu_out o(var_at(), n);
    if (CONV101_asdu_to101(N, o.room(h1())) != 0) return log_wide(link, N[0]);
    o.copy(N + h4(), 2);
    const uint8_t* a = N + h4() + 2;
    for (int i = 0; i < k; ++i, a += P.ifolen_104)
        if (!o.addr(a, P.ifolen_104, P.ifolen_101)) return log_wide(link, N[0]);
    send_var(arg, link, o, N[0], fcb, fcv, fc);
}

void CONV101_send_var_params(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc)
{
    const uint8_t* N;
    int t;
    if (!asdu104(apdu, &N, &t)) return log_overrun(link, t > 0 ? N[0] : 0);
    const int from = h4() + 3;
    const int items = from <= t ? count_items(N, t, from, P.ifolen_104) : -1;
    if (items < 0) return log_overrun(link, N[0]);
    const int n = t + (h1() - h4()) + items * (P.ifolen_101 - P.ifolen_104);
    if (!var_fits(link, n, N[0])) return;
    asdu_out o(var_at(), n);
    if (CONV101_asdu_to101(N, o.room(h1())) != 0) return log_wide(link, N[0]);
    o.copy(N + h4(), 3);
    if (!copy_items(o, N, t, from, P.ifolen_104, P.ifolen_101)) return log_wide(link, N[0]);
    send_var(arg, link, o, N[0], fcb, fcv, fc);
}

void CONV101_dispatch101(const uint8_t* frame, void* arg, dtu_link* link)
{
    const uint8_t c = frame[4];
    if (!(c & 0x40)) return;
    const int fc = c & 0x0F;
    if (fc == 4) return;
    if (fc == 2) {
        // Test function of link: confirmed, nothing crosses.
        CONV101_send_fixed(arg, link, 0, 0, 0);
        return;
    }
    const uint8_t* S;
    int s;
    const bool whole = asdu101(frame, &S, &s);
    if (fc != 3) {
        logmsg(6, "can't deal this type (%d)", s > 0 ? S[0] : 0);
        return;
    }
    // User data with confirm expected is always confirmed, whether it is
    // converted or not: a station left without the answer repeats the frame,
    // then declares its link failed and resets it.
    const conv101_row101* row = whole ? conv101_find_row101(S[0], cause_of(S)) : nullptr;
    CONV101_send_fixed(arg, link, 0, 0, row && row->answer == conv101_answer::ack_dir ? 1 : 0);
    if (!whole) return log_overrun(link, s > 0 ? S[0] : 0);
    if (!row) {
        logmsg(6, "(%d)not converted: TI %d cause %d\r\n", link->link_no, S[0], cause_of(S));
        return;
    }
    switch (row->shape) {
    case conv101_to104::nothing: break;
    case conv101_to104::points: CONV101_send_i_points(frame, link); break;
    case conv101_to104::fault: CONV101_send_i_fault(frame, link); break;
    case conv101_to104::single: CONV101_send_i_single(frame, link); break;
    case conv101_to104::header: CONV101_send_i_hdr(frame, link); break;
    case conv101_to104::params:
        if (S[0] == 202)
            CONV101_send_i_param_read(frame, link);
        else
            CONV101_send_i_param_write(frame, link);
        break;
    }
}

void CONV101_dispatch104(const uint8_t* apdu, void* arg, dtu_link* link)
{
    const uint8_t* N;
    int t;
    if (!asdu104(apdu, &N, &t)) return log_overrun(link, t > 0 ? N[0] : 0);
    const conv101_row104* row = conv101_find_row104(N[0], cause_of(N), N[1]);
    if (!row) return;
    switch (row->before) {
    case conv101_before::none: break;
    case conv101_before::ack_dir: CONV101_send_fixed(arg, link, 0, 0, 1); break;
    case conv101_before::s_apdu: CONV101_send_s(link); break;
    case conv101_before::reset_seq:
        CONV101_send_seq = 0;
        CONV101_recv_seq = 0;
        CONV101_told_seq = 0;
        break;
    }
    switch (row->shape) {
    case conv101_to101::nothing: break;
    case conv101_to101::single: CONV101_send_var_objects(apdu, arg, link, 0, 0, 3); break;
    case conv101_to101::unchanged: CONV101_send_var_hdr(apdu, arg, link, 0, 0, 3); break;
    case conv101_to101::addr_list:
        if (t - h4() == 2)
            CONV101_send_var_hdr(apdu, arg, link, 0, 0, 3);
        else
            CONV101_send_var_sequence(apdu, arg, link, 0, 0, 3);
        break;
    case conv101_to101::params: CONV101_send_var_params(apdu, arg, link, 0, 0, 3); break;
    }
    if (row->after == conv101_after::s_apdu) {
        CONV101_send_s(link);
    } else if (row->after == conv101_after::s_if_9) {
        const int at = h4() + P.ifolen_104 + 1;
        if (at < t && N[at] == 9) CONV101_send_s(link);
    }
}
