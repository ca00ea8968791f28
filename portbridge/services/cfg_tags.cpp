// Handlers of the TAG table.  A fixed-width value is taken from the first
// bytes of the item; an item shorter than its row's width is refused.  A
// write answers the accepted bytes (up to the row's width).
#include "services/cfg_tags.h"

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "services/cfg_list.h"
#include "services/svc_convert.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Room check: the handler may write `need` bytes.
bool room_for(const uint16_t* out_len, int need) { return *out_len >= need; }

// Answers the first `width` bytes of the item.
int echo(const uint8_t* in, int width, uint16_t* out_len, uint8_t* out)
{
    // Handlers that store a setting check the room before they store it, so this second check does
    // not refuse a reply after the setting has changed.
    if (!room_for(out_len, width)) return -1;
    // The item and the reply buffer must not overlap, as memcpy does not allow it.
    std::memcpy(out, in, static_cast<size_t>(width));
    *out_len = static_cast<uint16_t>(width);
    // The result convention of the handlers: -1 refuses the item, any other value is the reply
    // length and equals *out_len. Zero is a valid, empty answer.
    return width;
}

// Only the low byte goes out, so a negative value appears in two's complement: a signal of -75 is
// answered as B5 (256 - 75 = 181).
int answer_u8(int v, uint16_t* out_len, uint8_t* out)
{
    if (!room_for(out_len, 1)) return -1;
    out[0] = static_cast<uint8_t>(v);
    *out_len = 1;
    return 1;
}

// Keeps the low 16 bits, high byte first: a stored 3600 is answered as 0E 10, a stored -1 as FF
// FF.
int answer_be16(int v, uint16_t* out_len, uint8_t* out)
{
    if (!room_for(out_len, 2)) return -1;
    put_be16(out, static_cast<uint16_t>(v));
    *out_len = 2;
    return 2;
}

// A text answered without its NUL, cut to the room (and to `cap`).
int answer_text(const char* text, int cap, uint16_t* out_len, uint8_t* out)
{
    size_t n = std::strlen(text);
    // The length is compared as size_t, so the cap must not be negative; callers pass 255, or
    // 0xFFFF where the room alone should decide.
    if (n > static_cast<size_t>(cap)) n = static_cast<size_t>(cap);
    // On entry *out_len is the room and on return the length used, so this cut must come before it
    // is overwritten. Unlike the fixed-width answers, a text that does not fit is shortened, not
    // refused.
    if (n > *out_len) n = *out_len;
    std::memcpy(out, text, n);
    *out_len = static_cast<uint16_t>(n);
    return static_cast<int>(n);
}

// The modem word table yields the name of a setting, not its value. The status rows look that name
// up in the volatile store, the dial-up rows in nvram.
const char* modem_word(int word) { return at_wmstring(0)[word]; }

// ---- status rows ----

int tag_signal_level(const svc_host*, uint16_t, const uint8_t*, uint16_t* out_len, uint8_t* out, int)
{
    // Compatibility mode only changes which word names the signal setting; the conversion below is
    // the same for both.
    int word = nvram_match("dtu_compat_mode", "1") ? 10 : 11;
    const char* text = nvtmp_safe_get(modem_word(word));
    // An empty text or "9999" counts as no reading and is answered as 99 (hex 63). Other texts go
    // out as their number.
    int v = (!text[0] || std::strcmp(text, "9999") == 0) ? 99 : setting_int(text);
    // The is_set argument is ignored here, so a write to this tag is answered with the current
    // reading and changes nothing.
    return answer_u8(v, out_len, out);
}

int tag_modem_ident(const svc_host*, uint16_t, const uint8_t*, uint16_t* out_len, uint8_t* out, int)
{
    // The cap of 255 applies even when the reply has more room: a 300 character text is answered
    // as its first 255 bytes.
    return answer_text(nvtmp_safe_get(modem_word(7)), 255, out_len, out);
}

int tag_wan_ip(const svc_host*, uint16_t, const uint8_t*, uint16_t* out_len, uint8_t* out, int is_set)
{
    // The one status row that refuses a write; the others answer it like a read.
    if (is_set) return -1;
    uint8_t a[4];
    // An unset or unreadable address is a successful empty answer, so the sender can tell "no
    // address" from a refusal. This comes before the room check because an empty answer needs no
    // room.
    if (!dotted_to_bytes(nvtmp_safe_get("wan_ipaddr"), a)) {
        *out_len = 0;
        return 0;
    }
    if (!room_for(out_len, 4)) return -1;
    std::memcpy(out, a, 4);
    *out_len = 4;
    return 4;
}

// ---- serial lines ----

int serial_row(serial_setting what, int port, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
               int is_set)
{
    // The key depends on both the setting and the port: baud is dtu_baudrate for port 1 and
    // dtu_baudrate1 for port 2.
    const char* key = serial_key(what, port);
    // Baud is the only serial setting that takes two bytes on the wire; the width drives the
    // length check, the parsing and the answer.
    int width = what == SER_BAUD ? 2 : 1;
    if (is_set) {
        if (in_len < width) return -1;
        int wire = width == 2 ? get_be16(in) : in[0];
        logmsg(6, "Set %s %d", key, wire);
        // Wire values and stored codes are different number sets. A baud write of 00 0C (12) is
        // stored as "10", while 00 07 has no code and is refused. All refusals come before
        // nvram_set, so a refused write leaves the setting alone.
        int code = serial_to_code(what, wire);
        if (code < 0) return -1;
        if (!room_for(out_len, width)) return -1;
        nvram_set(key, cfg_itoa(code));
        // The answer is the wire value as received, not the code that was stored.
        return echo(in, width, out_len, out);
    }
    int wire = serial_to_wire(what, nvram_int(key));
    // A stored code with no wire value, such as baud "3", is refused rather than sent as a number
    // the other side would misread.
    if (wire < 0) return -1;
    return width == 2 ? answer_be16(wire, out_len, out) : answer_u8(wire, out_len, out);
}

// Stamps out one table handler per setting and port, because a tag_handler has no argument through
// which the table could pass them.
#define SERIAL_ROW(name, what, port)                                                                      \
    int name(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s) \
    {                                                                                                     \
        return serial_row(what, port, in_len, in, out_len, out, s);                                       \
    }
SERIAL_ROW(tag_baud1, SER_BAUD, 1)
SERIAL_ROW(tag_databits1, SER_DATABITS, 1)
SERIAL_ROW(tag_stopbits1, SER_STOPBITS, 1)
SERIAL_ROW(tag_parity1, SER_PARITY, 1)
SERIAL_ROW(tag_flowctrl1, SER_FLOW, 1)
SERIAL_ROW(tag_baud2, SER_BAUD, 2)
SERIAL_ROW(tag_databits2, SER_DATABITS, 2)
SERIAL_ROW(tag_stopbits2, SER_STOPBITS, 2)
SERIAL_ROW(tag_parity2, SER_PARITY, 2)
#undef SERIAL_ROW

// ---- rows that check a value and store nothing ----

int check_s16(int lo, int hi, int reads, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
              int is_set)
{
    // A read answers the fixed number given by the row, since a write leaves nothing behind to
    // read back.
    if (!is_set) return answer_be16(reads, out_len, out);
    if (in_len < 2) return -1;
    // The sign matters: FF FF is taken as -1 and fails a range of 1 to 100, where an unsigned
    // reading would see 65535.
    int v = static_cast<int16_t>(get_be16(in));
    if (v < lo || v > hi) return -1;
    // Just the two checked bytes are answered, even when the item is longer.
    return echo(in, 2, out_len, out);
}

int check_u8(int lo, int hi, int reads, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
             int is_set)
{
    if (!is_set) return answer_u8(reads, out_len, out);
    // The length test must come first, as an empty item has no in[0] to look at.
    if (in_len < 1 || in[0] < lo || in[0] > hi) return -1;
    return echo(in, 1, out_len, out);
}

int tag_check_1_100(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return check_s16(1, 100, 1, in_len, in, out_len, out, s);
}
int tag_check_10_1024(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return check_s16(10, 1024, 1024, in_len, in, out_len, out, s);
}
int tag_echo_byte(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // The range covers each byte value, so only an empty item is refused; 5A 01 is answered as 5A.
    return check_u8(0, 255, 0xFF, in_len, in, out_len, out, s);
}
int tag_zero(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // Zero is the one byte accepted, and also the value read back.
    return check_u8(0, 0, 0, in_len, in, out_len, out, s);
}
// Three rows with the same rule, each under its own name in the table.
constexpr tag_handler tag_zero_a = tag_zero;
constexpr tag_handler tag_zero_b = tag_zero;
constexpr tag_handler tag_zero_c = tag_zero;
int tag_const_5(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // Accepts 1 to 5 but still reads as 5 after a write of 3, because the write is not stored.
    return check_u8(1, 5, 5, in_len, in, out_len, out, s);
}
int tag_const_8(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return check_u8(0, 255, 8, in_len, in, out_len, out, s);
}

// ---- dial-up texts ----

int dial_row(int first, int second, int limit, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
             int is_set)
{
    // Reads look at the first word only; writes keep the two words equal, so the second needs no
    // separate read.
    if (!is_set) return answer_text(nvram_safe_get(modem_word(first)), 0xFFFF, out_len, out);
    // The limit passed by the row is what is enforced here, not the nominal length in the table:
    // tag 0x0002 is listed with 32 and accepts 128 bytes.
    if (in_len > limit || !room_for(out_len, in_len)) return -1;
    // The item has no terminating NUL and nvram_set needs one, so the text is copied into a string
    // first. An empty item passes and stores an empty text.
    std::string text(reinterpret_cast<const char*>(in), in_len);
    nvram_set(modem_word(first), text.c_str());
    nvram_set(modem_word(second), text.c_str());
    return echo(in, in_len, out_len, out);
}
int tag_dial_str_a(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return dial_row(32, 39, 128, in_len, in, out_len, out, s);
}
int tag_dial_str_b(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return dial_row(28, 35, 33, in_len, in, out_len, out, s);
}
int tag_dial_str_c(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return dial_row(29, 36, 33, in_len, in, out_len, out, s);
}

// ---- redial timing ----

int tag_redial_interval(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_be16(nvram_int("dtu_cli_redialivl"), out_len, out);
    if (in_len < 2 || !room_for(out_len, 2)) return -1;
    // Taken as signed and checked against the upper limit alone: 0E 11 (3601) is refused, FF FF is
    // stored as "-1".
    int v = static_cast<int16_t>(get_be16(in));
    if (v > 3600) return -1;
    nvram_set("dtu_cli_redialivl", cfg_itoa(v));
    return echo(in, 2, out_len, out);
}

int tag_redial_times(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_u8(nvram_int("dtu_cli_redialtm"), out_len, out);
    // The range test reads in[0], so the length test stands before it. Values 1 to 10 pass; 0 and
    // 11 are refused with the old count kept.
    if (in_len < 1 || in[0] < 1 || in[0] > 10 || !room_for(out_len, 1)) return -1;
    nvram_set("dtu_cli_redialtm", cfg_itoa(in[0]));
    return echo(in, 1, out_len, out);
}

// Shares its setting with tag_redial_times but has no range check, so a value such as 255 written
// here is also what the other tag reads back.
int tag_redial_times_b(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_u8(nvram_int("dtu_cli_redialtm"), out_len, out);
    if (in_len < 1 || !room_for(out_len, 1)) return -1;
    nvram_set("dtu_cli_redialtm", cfg_itoa(in[0]));
    return echo(in, 1, out_len, out);
}

int tag_redial_wait(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_be16(nvram_int("dtu_cli_redialwait"), out_len, out);
    if (in_len < 2 || !room_for(out_len, 2)) return -1;
    // The full signed 16-bit range is stored: 80 00 becomes "-32768".
    nvram_set("dtu_cli_redialwait", cfg_itoa(static_cast<int16_t>(get_be16(in))));
    return echo(in, 2, out_len, out);
}

int tag_redial_total(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_u8(nvram_int("dtu_cli_redialtotaltm"), out_len, out);
    if (in_len < 1 || !room_for(out_len, 1)) return -1;
    nvram_set("dtu_cli_redialtotaltm", cfg_itoa(in[0]));
    // Setting the total also puts dtu_cli_tmot back to 0, the same setting that the last word of
    // the redial block reads and writes.
    nvram_set("dtu_cli_tmot", "0");
    return echo(in, 1, out_len, out);
}

// The array order is the wire order: entry i sits at byte offset 4 * i of the 16-byte block, so
// reordering it changes the protocol.
constexpr const char* kRedialBlock[4] = {"dtu_cli_redialtm", "dtu_cli_redialivl", "dtu_cli_redialwait",
                                         "dtu_cli_tmot"};

int tag_redial_block(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!room_for(out_len, 16)) return -1;
    if (!s) {
        // Settings that are not set go out as 0, so the block keeps its 16 bytes and fixed
        // offsets.
        for (int i = 0; i < 4; ++i) put_be32(out + 4 * i, static_cast<uint32_t>(nvram_int(kRedialBlock[i])));
        *out_len = 16;
        return 16;
    }
    if (in_len != 16) return -1;
    // All four values are checked before the first is stored. With one combined loop, a negative
    // third value would leave the first two already changed.
    for (int i = 0; i < 4; ++i)
        if (static_cast<int32_t>(get_be32(in + 4 * i)) < 0) return -1;
    for (int i = 0; i < 4; ++i) nvram_set(kRedialBlock[i], cfg_itoa(static_cast<int32_t>(get_be32(in + 4 * i))));
    return echo(in, 16, out_len, out);
}

// ---- server port, keep-online ----

int tag_server_port(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_text(nvram_safe_get("dtu_servport"), 0xFFFF, out_len, out);
    // Decimal digits only, 1..65535; stored as received (leading zeros stay).
    if (in_len < 1 || in_len > 10 || !room_for(out_len, in_len)) return -1;
    long v = 0;
    for (int i = 0; i < in_len; ++i) {
        if (in[i] < '0' || in[i] > '9') return -1;
        v = v * 10 + (in[i] - '0');
        // Checking inside the loop keeps v at 65535 or less before each multiplication, so it
        // stays under 655360 and cannot overflow even with ten digits.
        if (v > 65535) return -1;
    }
    // Catches "0" and longer runs of zeros, which pass the digit loop.
    if (v < 1) return -1;
    std::string text(reinterpret_cast<const char*>(in), in_len);
    nvram_set("dtu_servport", text.c_str());
    return echo(in, in_len, out_len, out);
}

int tag_keeponline_mode(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) {
        // The stored mode and the wire mode are numbered differently: stored 7 reads as 04, and
        // stored 3 has no wire value and is refused.
        int wire = kponm_to_wire(nvram_int("w1_kponm"));
        return wire < 0 ? -1 : answer_u8(wire, out_len, out);
    }
    if (in_len < 1 || !room_for(out_len, 1)) return -1;
    // Converted before storing, so an unknown mode keeps the old one. Wire 2 is stored as "6".
    int stored = kponm_to_stored(in[0]);
    if (stored < 0) return -1;
    nvram_set("w1_kponm", cfg_itoa(stored));
    return echo(in, 1, out_len, out);
}

int tag_keeponline_hosts(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (s) {
        if ((in_len != 4 && in_len != 8) || !room_for(out_len, in_len)) return -1;
        // Four bytes set the first host and leave the second as it was; eight bytes set both.
        // Other lengths are refused above.
        if (in_len == 8) nvram_set("w1_kponsec", bytes_to_dotted(in + 4).c_str());
        nvram_set("w1_kponfst", bytes_to_dotted(in).c_str());
        return echo(in, in_len, out_len, out);
    }
    if (!room_for(out_len, 8)) return -1;
    static constexpr const char* keys[2] = {"w1_kponfst", "w1_kponsec"};
    bool any = false;
    bool last_zero = false;
    for (int k = 0; k < 2; ++k) {
        uint8_t a[4] = {0, 0, 0, 0};
        const char* text = nvram_safe_get(keys[k]);
        // A host name is not an address, so it must fail here and takes the zero path; the digit
        // test rejects it before parsing.
        bool ok = text[0] >= '0' && text[0] <= '9' && dotted_to_bytes(text, a);
        // Clears whatever a failed parse may have left, so the slot goes out as four zero bytes.
        if (!ok) std::memset(a, 0, 4);
        for (int i = 0; i < 4; ++i) out[4 * k + i] = a[3 - i];
        if (ok) {
            any = true;
            last_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
        }
    }
    *out_len = (!any || last_zero) ? 0 : 8;
    // Eight bytes were filled in either way; a length of 0 makes the answer empty when no host
    // parsed or the last parsed one was 0.0.0.0.
    return *out_len;
}

// ---- the client list ----

int tag_device_id(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // Held for the whole call, so that adding entries and then reading or changing a field act on
    // one state of the list.
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    // Must run before an entry is addressed by number, as the stored list may be shorter than
    // expected. It runs for reads too, so a read can add entries.
    cli_list_ensure_entries();
    if (s) {
        logmsg(6, "Set devno");
        // The list is one text with commas between fields and semicolons between entries; a value
        // holding either, or a control byte, would break its structure and is refused.
        if (!cli_field_value_ok(in, in_len) || !room_for(out_len, in_len)) return -1;
        // Entry number 0 means all entries, so every centre gets the same device id; real entries
        // count from 1.
        if (cli_list_set_field(0, 1, in, in_len) < 0) return -1;
        return echo(in, in_len, out_len, out);
    }
    std::string f[CLI_FIELDS_MAX];
    // Without a well-formed entry the answer is empty, not a refusal.
    if (cli_wellformed_entry(1, f, false) < 0) {
        *out_len = 0;
        return 0;
    }
    return answer_text(f[1].c_str(), 0xFFFF, out_len, out);
}

int cfg_center_addr(int n, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    cli_list_ensure_entries();
    if (s) {
        logmsg(6, "Set server port %d", n);
        // Four address bytes and two port bytes; the room is checked before either field is
        // changed.
        if (in_len < 6 || !room_for(out_len, 6)) return -1;
        std::string host = bytes_to_dotted(in);
        // The port arrives high byte first: 1F 90 is 0x1F90, stored as "8080".
        const char* port = cfg_itoa(get_be16(in + 4));
        // Fields 3 and 4 are host and port. The entry is addressed by its position in the list,
        // malformed ones included, whereas the read below skips malformed entries.
        if (cli_list_set_field(n, 3, reinterpret_cast<const uint8_t*>(host.data()), static_cast<int>(host.size())) < 0 ||
            cli_list_set_field(n, 4, reinterpret_cast<const uint8_t*>(port), static_cast<int>(std::strlen(port))) < 0)
            return -1;
        return echo(in, 6, out_len, out);
    }
    std::string f[CLI_FIELDS_MAX];
    uint8_t a[4];
    // A centre stored as a host name has no four-byte form, so it is answered empty, as is an
    // entry that is missing or has no host.
    if (cli_wellformed_entry(n, f, true) < 0 || f[3].empty() || f[3][0] < '0' || f[3][0] > '9' ||
        !dotted_to_bytes(f[3].c_str(), a)) {
        *out_len = 0;
        return 0;
    }
    if (!room_for(out_len, 6)) return -1;
    bool in_order = nvram_match("dtu_compat_mode", "1");
    for (int i = 0; i < 4; ++i) out[i] = in_order ? a[i] : a[3 - i];
    put_be16(out + 4, static_cast<uint16_t>(setting_int(f[4].c_str())));
    *out_len = 6;
    return 6;
}
int tag_center1_addr(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return cfg_center_addr(1, in_len, in, out_len, out, s);
}
int tag_center2_addr(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return cfg_center_addr(2, in_len, in, out_len, out, s);
}

int tag_work_mode(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    if (s) {
        if (in_len < 1 || !room_for(out_len, 1)) return -1;
        // Server mode is held in two settings and does not involve the client list, so it returns
        // before the list is touched.
        if (in[0] == WORK_MODE_SERVER) {
            nvram_set("dtu_mode", "2");
            nvram_set("dtu_servmode", "5");
            return echo(in, 1, out_len, out);
        }
        cli_list_ensure_entries();
        // Looked up before dtu_mode is stored, so an unknown mode byte does not switch a router
        // out of server mode.
        int type = work_mode_to_type(in[0]);
        if (type < 0) return -1;
        nvram_set("dtu_mode", "1");
        const char* text = cfg_itoa(type);
        // Field 0 is the entry type, set in all entries at once: wire mode 3 makes each entry
        // begin with 9.
        if (cli_list_set_field(0, 0, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text))) < 0)
            return -1;
        return echo(in, 1, out_len, out);
    }
    int mode = nvram_int("dtu_mode");
    // Only the server sub-mode that a write stores can be expressed on the wire; another
    // dtu_servmode is refused.
    if (mode == 2) return nvram_int("dtu_servmode") == 5 ? answer_u8(WORK_MODE_SERVER, out_len, out) : -1;
    if (mode != 1) return -1;
    cli_list_ensure_entries();
    std::string f[CLI_FIELDS_MAX];
    if (cli_wellformed_entry(1, f, false) < 0) return -1;
    // The first well-formed entry speaks for the whole list: type 2 is answered as mode 01.
    int wire = work_mode_from_type(setting_int(f[0].c_str()));
    return wire < 0 ? -1 : answer_u8(wire, out_len, out);
}

// ---- reference position, Wi-Fi ----

int position_row(const char* key, double limit, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
                 int s)
{
    if (!s) return answer_text(nvram_safe_get(key), 0xFFFF, out_len, out);
    // At most 31 characters, so the zero-filled buffer of 32 keeps a NUL at the end for strtod.
    if (in_len > 31 || !room_for(out_len, in_len)) return -1;
    char text[32] = {};
    std::memcpy(text, in, in_len);
    // No end pointer is checked, so text without a leading number counts as 0: "abc" passes the
    // range and is stored as it is.
    double v = std::strtod(text, nullptr);
    // NaN needs its own test because comparisons with it are false and would let it through.
    // Infinities fail the range check.
    if (std::isnan(v) || v > limit || v < -limit) return -1;
    // The received text is stored, not the parsed number, so its digits are kept exactly.
    nvram_set(key, text);
    return echo(in, in_len, out_len, out);
}
int tag_longitude(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return position_row("ntrip_long", 180.0, in_len, in, out_len, out, s);
}
int tag_latitude(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    return position_row("ntrip_lat", 90.0, in_len, in, out_len, out, s);
}

int tag_wifi_enable(const svc_host*, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // Any mode other than "disabled" reads as 1, not just the "mixed" that a write stores.
    if (!s) return answer_u8(nvram_match("wl0_net_mode", "disabled") ? 0 : 1, out_len, out);
    if (in_len < 1 || !room_for(out_len, 1)) return -1;
    nvram_set("wl0_net_mode", in[0] ? "mixed" : "disabled");
    // Answers the byte as received: 07 switches Wi-Fi on and comes back as 07, though a later read
    // gives 01.
    return echo(in, 1, out_len, out);
}

}  // namespace

// Outside the unnamed namespace because the header offers it to other tables, so its signature
// must match the declaration there.
int tag_link_state(const svc_host* host, uint16_t, const uint8_t*, uint16_t* out_len, uint8_t* out, int)
{
    // Falls back to 3 when there is no host or no link_state callback.
    return answer_u8(host && host->link_state ? host->link_state() : 3, out_len, out);
}

// Access 0 status, 1 setting; type 0; tag; nominal length; handler.
const tag_entry cfg_tag_table[CFG_TAG_ROWS] = {
    {0, 0, 0x8183, 1, tag_link_state},
    {0, 0, 0x8184, 1, tag_signal_level},
    {0, 0, 0x81CA, 15, tag_modem_ident},
    {0, 0, 0x81A8, 4, tag_wan_ip},
    {1, 0, 0x0011, 2, tag_baud1},
    {1, 0, 0x0012, 1, tag_databits1},
    {1, 0, 0x0013, 1, tag_stopbits1},
    {1, 0, 0x0014, 1, tag_parity1},
    {1, 0, 0x0015, 2, tag_check_1_100},
    {1, 0, 0x0017, 1, tag_echo_byte},
    {1, 0, 0x8118, 6, tag_check_10_1024},
    {1, 0, 0x0007, 1, tag_flowctrl1},
    {1, 0, 0x815C, 2, tag_baud2},
    {1, 0, 0x815D, 1, tag_databits2},
    {1, 0, 0x815E, 1, tag_stopbits2},
    {1, 0, 0x815F, 1, tag_parity2},
    {1, 0, 0x8160, 2, tag_check_1_100},
    {1, 0, 0x8162, 1, tag_echo_byte},
    {1, 0, 0x8161, 6, tag_check_10_1024},
    {1, 0, 0x001E, 1, tag_zero_a},
    {1, 0, 0x8006, 1, tag_zero_b},
    {1, 0, 0x818A, 1, tag_zero_c},
    {1, 0, 0x0002, 32, tag_dial_str_a},
    {1, 0, 0x0003, 32, tag_dial_str_b},
    {1, 0, 0x0004, 32, tag_dial_str_c},
    {1, 0, 0x8116, 2, tag_redial_interval},
    {1, 0, 0x8117, 2, tag_redial_times},
    {1, 0, 0x8018, 5, tag_server_port},
    {1, 0, 0x819D, 1, tag_keeponline_mode},
    {1, 0, 0x8119, 8, tag_keeponline_hosts},
    {1, 0, 0x0023, 16, tag_device_id},
    {1, 0, 0x0019, 6, tag_center1_addr},
    {1, 0, 0x001A, 1, tag_work_mode},
    {1, 0, 0x800D, 6, tag_center2_addr},
    {1, 0, 0x0018, 1, tag_const_5},
    {1, 0, 0x8165, 1, tag_const_8},
    {1, 0, 0x6008, 1, tag_longitude},
    {1, 0, 0x6009, 1, tag_latitude},
    {1, 0, 0x81E0, 16, tag_redial_block},
    {1, 0, 0x8503, 2, tag_redial_times_b},
    {1, 0, 0x8502, 2, tag_redial_wait},
    {1, 0, 0x8504, 2, tag_redial_total},
    {1, 0, 0x0101, 1, tag_wifi_enable},
};
