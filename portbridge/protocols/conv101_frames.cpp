// IEC 101/104 converter: parameters, counters, the FT1.2 sum, the frame
// finders and the link-layer frame senders of both sides.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/platform/log.h"
#include "common/platform/settings.h"
#include "common/platform/nvram.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "protocols/conv101.h"

// Holds the converter's shared settings and sequence counters, and the code that recognises and
// builds link frames on both sides. The finders scan a receive buffer for a fixed or variable
// serial frame or a network APDU, and report where it starts and ends. The senders build a frame
// on the stack and pass it through conv101_to_ser or conv101_to_net, which can dump it first. The
// address length in CONV101_params shapes fixed frames in both directions, so settings must be
// loaded and checked before frames are parsed or sent.
conv101_params_rec CONV101_params = {1, 2, 2, 2, 2, 2, 2, 3, 1};
uint32_t CONV101_send_seq = 0;
uint32_t CONV101_recv_seq = 0;
uint32_t CONV101_told_seq = 0;

namespace {

// The lengths size every frame the converter builds: a value outside what the
// standards allow falls back to the built-in value instead of sizing a buffer.
int checked_len(const char* key, int v, int lo, int hi, int builtin)
{
    // Both bounds are inclusive: dtu_ifolen_104 set to 4 is logged and becomes 3.
    if (v < lo || v > hi) {
        logmsg(4, "%s %d out of range %d-%d, using %d", key, v, lo, hi, builtin);
        return builtin;
    }
    return v;
}

}  // namespace

void conv101_check_params(conv101_params_rec& p)
{
    // Zero is valid here and means frames carry no link address. The upper limit of 2 keeps a
    // fixed frame within 6 octets, inside the 8-octet array of CONV101_send_fixed.
    p.addlen = checked_len("dtu_addlen_101", p.addlen, 0, 2, 2);
    p.rsnlen_101 = checked_len("dtu_rsnlen_101", p.rsnlen_101, 1, 2, 2);
    p.publen_101 = checked_len("dtu_publen_101", p.publen_101, 1, 2, 2);
    p.ifolen_101 = checked_len("dtu_ifolen_101", p.ifolen_101, 1, 3, 2);
    p.rsnlen_104 = checked_len("dtu_rsnlen_104", p.rsnlen_104, 1, 2, 2);
    p.publen_104 = checked_len("dtu_publen_104", p.publen_104, 1, 2, 2);
    p.ifolen_104 = checked_len("dtu_ifolen_104", p.ifolen_104, 1, 3, 3);
}

void CONV101_load_params()
{
    conv101_params_rec& p = CONV101_params;
    p.lkaddr = nvram_int("dtu_lkaddr_101");
    p.addlen = nvram_int("dtu_addlen_101");
    p.rsnlen_101 = nvram_int("dtu_rsnlen_101");
    p.publen_101 = nvram_int("dtu_publen_101");
    p.ifolen_101 = nvram_int("dtu_ifolen_101");
    p.rsnlen_104 = nvram_int("dtu_rsnlen_104");
    p.publen_104 = nvram_int("dtu_publen_104");
    p.ifolen_104 = nvram_int("dtu_ifolen_104");
    conv101_check_params(p);
}

uint8_t ft12_sum(const uint8_t* data, uint16_t length)
{
    uint8_t sum = 0;
    // The sum wraps modulo 256: control 49 with address 01 00 gives 4A.
    for (uint16_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

uint16_t CONV101_find_fixed(const uint8_t* data, int length, int* start)
{
    const int addlen = CONV101_params.addlen;
    if (length < addlen + 4) {
        logmsg(6, "invalid len (%d)", length);
        return 0;
    }
    // Matching rests on the start and end octets, addlen + 3 apart, so leading noise is skipped.
    for (int i = 0; i <= length - addlen - 4; ++i) {
        if (data[i] == 0x10 && data[i + addlen + 3] == 0x16) {
            *start = i;
            // This is the offset just past the frame, not its length: a 6-octet frame after two
            // stray octets gives start 2 and returns 8. Zero therefore can only mean that nothing
            // was found.
            return static_cast<uint16_t>(i + addlen + 4);
        }
    }
    return 0;
}

uint16_t CONV101_find_variable(const uint8_t* data, int length, int* start)
{
    if (length < 6) {
        logmsg(6, "invalid len (%d)", length);
        return 0;
    }
    for (int i = 0; i <= length - 6; ++i) {
        if (data[i] != 0x68 || data[i + 3] != 0x68) continue;
        if (data[i + 1] != data[i + 2]) {
            logmsg(6, "unequal len %d, %d", data[i + 1], data[i + 2]);
            continue;
        }
        // The 6 covers two start octets, two length octets, the sum and the end octet, so a length
        // of 0x0C makes an 18-octet frame.
        int n = data[i + 1] + 6;
        if (length - i < n) {
            logmsg(6, "invalid len %d, %d", n, length);
            continue;
        }
        if (data[i + n - 1] == 0x16) {
            *start = i;
            return static_cast<uint16_t>(i + n);
        }
        logmsg(6, "invalid end char");
    }
    return 0;
}

uint16_t CONV101_find_apdu(const uint8_t* data, int length, int* start, int* cut)
{
    // A caller passing cut learns where an unfinished APDU begins, so it can keep that tail for
    // the next read; -1 means there is none.
    if (cut) *cut = -1;
    if (length < 2) {
        if (cut && length == 1 && data[0] == 0x68) {
            *cut = 0;
            return 0;
        }
        logmsg(6, "invalid len (%d)", length);
        return 0;
    }
    for (int i = 0; i <= length - 2; ++i) {
        if (data[i] != 0x68) continue;
        int n = data[i + 1] + 2;
        // Below 4 the control field is incomplete: no APDU starts here.
        if (data[i + 1] < 4) {
            logmsg(6, "invalid len %d, %d", n, length);
            continue;
        }
        if (length - i < n) {
            // With cut, the first unfinished candidate ends the search, since later octets belong
            // to its body: 7 octets of a 16-octet APDU give cut 0. Without cut, scanning resumes
            // one octet further on.
            if (cut) {
                *cut = i;
                return 0;
            }
            logmsg(6, "invalid len %d, %d", n, length);
            continue;
        }
        *start = i;
        return static_cast<uint16_t>(i + n);
    }
    // The loop stops before the last octet because it needs a length after the start, so a
    // trailing 0x68 is reported here.
    if (cut && data[length - 1] == 0x68) *cut = length - 1;
    return 0;
}

int conv101_put_lkaddr(uint8_t* out)
{
    const int addlen = CONV101_params.addlen;
    const uint32_t a = static_cast<uint32_t>(CONV101_params.lkaddr);
    // Low octet first: address 1 with addlen 2 goes out as 01 00. Higher bits that do not fit are
    // dropped.
    for (int i = 0; i < addlen; ++i) out[i] = static_cast<uint8_t>(a >> (8 * i));
    return addlen;
}

int conv101_to_net(dtu_link* link, std::span<const uint8_t> frame)
{
    if (dtu_self().showpkt) {
        logmsg(6, "snd to net");
        DUMP_BUFFER(static_cast<int>(frame.size()), frame.data());
    }
    return dtu_net_send(link, frame.data(), static_cast<int>(frame.size()));
}

void conv101_to_ser(void* arg, dtu_link* link, std::span<const uint8_t> frame)
{
    if (dtu_self().showpkt) {
        logmsg(6, "snd to ser");
        DUMP_BUFFER(static_cast<int>(frame.size()), frame.data());
    }
    dtu_serial_send(arg, link, frame.data(), static_cast<int>(frame.size()));
}

// Frames are built in fixed buffers on the stack: a frame has at most 261
// octets, so building one cannot fail.
void CONV101_send_fixed(void* arg, dtu_link* link, int prm, int fc, int dir)
{
    std::array<uint8_t, 8> f{};
    const int addlen = CONV101_params.addlen;
    f[0] = 0x10;
    // Direction is bit 7, prm bit 6 and the function code the low four bits: dir 0, prm 1, fc 9
    // gives 0x49.
    f[1] = static_cast<uint8_t>((dir & 1) << 7 | (prm & 1) << 6 | (fc & 0x0F));
    conv101_put_lkaddr(&f[2]);
    // The sum covers control and address but not the start octet.
    f[2 + addlen] = ft12_sum(&f[1], static_cast<uint16_t>(addlen + 1));
    f[3 + addlen] = 0x16;
    conv101_to_ser(arg, link, std::span<const uint8_t>(f.data(), addlen + 4));
}

void CONV101_send_u(dtu_link* link, int function, int code)
{
    // Each function has its own bit pair, with code 1 or 2 choosing the bit: function 0 gives 07
    // or 0B, function 1 gives 13 or 23, others 43 or 83.
    const int shift = function == 0 ? 2 : function == 1 ? 4 : 6;
    const std::array<uint8_t, 6> f = {0x68, 0x04, static_cast<uint8_t>(0x03 | (code & 3) << shift), 0, 0, 0};
    conv101_to_net(link, f);
}

void CONV101_send_s(dtu_link* link)
{
    const uint32_t nr = CONV101_recv_seq;
    // N(R) is sent as 15 bits, the low seven shifted left past a zero bit: 8 becomes 10 00 and 200
    // becomes 90 01.
    const std::array<uint8_t, 6> f = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr & 0x7F) << 1),
                                      static_cast<uint8_t>((nr >> 7) & 0xFF)};
    // Only a send returning 0 records the number as told; after any other result the old value
    // stays, so the receipt still counts as unreported.
    if (conv101_to_net(link, f) == 0) CONV101_told_seq = nr;
}
