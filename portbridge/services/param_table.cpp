// Handlers of the IEC-101 parameter table.  Many rows act on the same
// settings as the TAG table with the same meanings (svc_convert.h); their
// wire forms are this table's own.  A fixed-width value shorter than its
// row's width is refused.
#include "services/param_table.h"

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "services/cfg_list.h"
#include "services/cfg_tags.h"
#include "services/svc_convert.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// On entry *out_len holds the room in out, and the answering code later overwrites it with the
// answer's length, so the room has to be tested before *out_len is assigned.
bool room_for(const uint16_t* out_len, int need) { return *out_len >= need; }

// Answers a set with the received bytes themselves, including a trailing NUL or a fraction that
// was not stored. Handlers that store a setting test the room first, so that a failure here cannot
// follow a write.
int echo(const uint8_t* in, int n, uint16_t* out_len, uint8_t* out)
{
    if (!room_for(out_len, n)) return -1;
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out, in, static_cast<size_t>(n));
    *out_len = static_cast<uint16_t>(n);
    return n;
}

// Only the low 8 bits are sent, so the caller has to pass a value that fits one byte.
int answer_u8(int v, uint16_t* out_len, uint8_t* out)
{
    if (!room_for(out_len, 1)) return -1;
    out[0] = static_cast<uint8_t>(v);
    *out_len = 1;
    return 1;
}
// A negative value goes out in two's complement: -5 becomes FB FF.
int answer_le16(int v, uint16_t* out_len, uint8_t* out)
{
    if (!room_for(out_len, 2)) return -1;
    put_le16(out, static_cast<uint16_t>(v));
    *out_len = 2;
    return 2;
}
int answer_le32(uint32_t v, uint16_t* out_len, uint8_t* out)
{
    if (!room_for(out_len, 4)) return -1;
    put_le32(out, v);
    *out_len = 4;
    return 4;
}
// The bit pattern is copied rather than the pointer cast, which would break the aliasing rules;
// answer_le32 then fixes the byte order whatever the host's own.
int answer_float(float f, uint16_t* out_len, uint8_t* out)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return answer_le32(bits, out_len, out);
}
// The text and its NUL, cut to the room (and to 254 characters).
int answer_text(const char* text, uint16_t* out_len, uint8_t* out)
{
    // One byte is needed even for an empty text, and this test also keeps *out_len - 1u below from
    // wrapping round when the room is zero.
    if (!room_for(out_len, 1)) return -1;
    size_t n = std::strlen(text);
    size_t cap = *out_len - 1u;
    if (cap > 254) cap = 254;
    if (n > cap) n = cap;
    std::memcpy(out, text, n);
    // n is at most the room less one, so the NUL fits even when the text was cut.
    out[n] = '\0';
    *out_len = static_cast<uint16_t>(n + 1);
    return static_cast<int>(n + 1);
}
// The text of a set: the value up to its first NUL.
std::string text_of(const uint8_t* in, uint16_t in_len)
{
    // The scan stops at in_len as well, because a received text need not carry a NUL. "net" with
    // or without a closing NUL gives the same three characters.
    size_t n = 0;
    while (n < in_len && in[n]) ++n;
    return std::string(reinterpret_cast<const char*>(in), n);
}
// Reverse of answer_float: the little-endian word is assembled first and its bits are then copied
// into the float. The caller must have made sure of 4 bytes.
float float_of(const uint8_t* in)
{
    uint32_t bits = get_le32(in);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
uint32_t setting_u32(const char* key) { return static_cast<uint32_t>(nvram_int(key)); }

// The word found at this index serves as a key for nvtmp_safe_get, nvram_safe_get or nvram_set, so
// the indexes passed here choose which setting is touched.
const char* modem_word(int word) { return at_wmstring(0)[word]; }

// One signature for every row: s is nonzero for a set and zero for a get. The result is the length
// of the answer, which may be 0, or -1 for a refusal.
#define HANDLER(name) int name(const svc_host* host, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
// For handlers that take no value; it silences the unused-parameter warnings and does no harm
// where s is used after all.
#define UNUSED_ARGS (void)host, (void)in_len, (void)in, (void)s

// ---- status rows ----

HANDLER(param_link_state) { return tag_link_state(host, in_len, in, out_len, out, s); }

// s is not looked at, so a set is answered with the current reading just like a get.
HANDLER(param_signal_level)
{
    UNUSED_ARGS;
    // The compatibility setting decides which of two modem words holds the reading.
    int word = nvram_match("dtu_compat_mode", "1") ? 10 : 11;
    const char* text = nvtmp_safe_get(modem_word(word));
    // An empty reading and the text "9999" both go out as 99 (0x63); other readings are sent as
    // their number.
    return answer_u8((!text[0] || std::strcmp(text, "9999") == 0) ? 99 : setting_int(text), out_len, out);
}

// Read the same way for get and set. With no stored text the answer is a single NUL, not an empty
// answer.
HANDLER(param_modem_ident)
{
    UNUSED_ARGS;
    return answer_text(nvtmp_safe_get(modem_word(7)), out_len, out);
}

HANDLER(param_wan_ip_text)
{
    UNUSED_ARGS;
    if (s) return -1;
    const char* text = nvtmp_safe_get("wan_ipaddr");
    // answer_text would turn an empty text into one NUL byte; here an unset address must give an
    // answer of length zero, which is still a success and not a refusal.
    if (!text[0]) {
        *out_len = 0;
        return 0;
    }
    return answer_text(text, out_len, out);
}

HANDLER(param_const_1)
{
    UNUSED_ARGS;
    return s ? -1 : answer_le32(1, out_len, out);
}

// ---- serial lines ----

int param_serial(serial_setting what, int port, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
                 int s)
{
    const char* key = serial_key(what, port);
    // Only the baud rate travels as two bytes; the other serial settings take one.
    int width = what == SER_BAUD ? 2 : 1;
    if (s) {
        if (in_len < width) return -1;
        int wire = width == 2 ? get_le16(in) : in[0];
        logmsg(6, "Set %s %d", key, wire);
        int code = serial_to_code(what, wire);
        // Both the code and the room are tested before nvram_set, so a refused set leaves the old
        // setting in place.
        if (code < 0 || !room_for(out_len, width)) return -1;
        nvram_set(key, cfg_itoa(code));
        return echo(in, width, out_len, out);
    }
    // A stored code that has no wire value makes the get fail rather than send a wrong number; a
    // stored baud code of 11 is such a case.
    int wire = serial_to_wire(what, nvram_int(key));
    if (wire < 0) return -1;
    return width == 2 ? answer_le16(wire, out_len, out) : answer_u8(wire, out_len, out);
}
// A table entry holds only a function pointer and cannot carry a setting or port, so each serial
// row gets its own small function with both fixed.
#define SERIAL(name, what, port) \
    HANDLER(name) { (void)host; return param_serial(what, port, in_len, in, out_len, out, s); }
SERIAL(param_baud1, SER_BAUD, 1)
SERIAL(param_databits1, SER_DATABITS, 1)
SERIAL(param_stopbits1, SER_STOPBITS, 1)
SERIAL(param_parity1, SER_PARITY, 1)
SERIAL(param_flowctrl1, SER_FLOW, 1)
SERIAL(param_baud2, SER_BAUD, 2)
SERIAL(param_databits2, SER_DATABITS, 2)
SERIAL(param_stopbits2, SER_STOPBITS, 2)
SERIAL(param_parity2, SER_PARITY, 2)
#undef SERIAL

// ---- checked, not stored ----

int check_s16(int lo, int hi, int reads, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // A get answers the fixed number in reads, whatever earlier sets carried, since nothing is
    // kept.
    if (!s) return answer_le16(reads, out_len, out);
    if (in_len < 2) return -1;
    // The value is taken as signed, so FF FF is -1 and falls below lo instead of passing as 65535.
    int v = static_cast<int16_t>(get_le16(in));
    return (v < lo || v > hi) ? -1 : echo(in, 2, out_len, out);
}
// One-byte form of check_s16. The limits are inclusive, and extra bytes after the first are
// neither checked nor echoed.
int check_u8(int lo, int hi, int reads, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    if (!s) return answer_u8(reads, out_len, out);
    if (in_len < 1 || in[0] < lo || in[0] > hi) return -1;
    return echo(in, 1, out_len, out);
}
// Serves two rows, 0x0015 and 0x8160; a change of range here affects both.
HANDLER(param_check_1_100) { (void)host; return check_s16(1, 100, 1, in_len, in, out_len, out, s); }
// Shared by rows 0x8118 and 0x8161. A get answers 1024, sent as 00 04.
HANDLER(param_check_10_1024) { (void)host; return check_s16(10, 1024, 1024, in_len, in, out_len, out, s); }
// The full byte range is accepted, so a set fails only for a missing byte or lack of room; a get
// answers FF.
HANDLER(param_echo_byte) { (void)host; return check_u8(0, 255, 0xFF, in_len, in, out_len, out, s); }
HANDLER(param_zero) { (void)host; return check_u8(0, 0, 0, in_len, in, out_len, out, s); }
// Three names for one function, so that each of the table's three zero rows can later be given its
// own handler without touching the others.
constexpr tag_handler param_zero_a = param_zero;
constexpr tag_handler param_zero_b = param_zero;
constexpr tag_handler param_zero_c = param_zero;
// Sets from 1 to 5 are accepted, but a get answers 5 whichever was sent last.
HANDLER(param_const_5) { (void)host; return check_u8(1, 5, 5, in_len, in, out_len, out, s); }
HANDLER(param_const_8) { (void)host; return check_u8(0, 255, 8, in_len, in, out_len, out, s); }

// ---- dial-up texts ----

int param_dial(int first, int second, int limit, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
               int s)
{
    // Only the first key is read back. A set writes both keys with the same text, which keeps them
    // equal as far as this row is concerned.
    if (!s) return answer_text(nvram_safe_get(modem_word(first)), out_len, out);
    // The limit counts received bytes, including a trailing NUL: 33 leaves space for 32 characters
    // and the NUL.
    if (in_len > limit) return -1;
    std::string text = text_of(in, in_len);
    // Tested before the two writes so that neither key changes when the answer would not fit.
    if (!room_for(out_len, in_len)) return -1;
    nvram_set(modem_word(first), text.c_str());
    nvram_set(modem_word(second), text.c_str());
    return echo(in, in_len, out_len, out);
}
// The first two numbers are word indexes for modem_word, not lengths; the third is the byte limit
// of a set.
HANDLER(param_dial_str_a) { (void)host; return param_dial(32, 39, 128, in_len, in, out_len, out, s); }
HANDLER(param_dial_str_b) { (void)host; return param_dial(28, 35, 33, in_len, in, out_len, out, s); }
HANDLER(param_dial_str_c) { (void)host; return param_dial(29, 36, 33, in_len, in, out_len, out, s); }

// ---- redial ----

HANDLER(param_redial_interval)
{
    (void)host;
    if (!s) return answer_le16(nvram_int("dtu_cli_redialivl"), out_len, out);
    // Length and room are settled together before the value is read or stored.
    if (in_len < 2 || !room_for(out_len, 2)) return -1;
    int v = static_cast<int16_t>(get_le16(in));
    if (v > 3600) return -1;
    nvram_set("dtu_cli_redialivl", cfg_itoa(v));
    return echo(in, 2, out_len, out);
}

HANDLER(param_redial_times)
{
    (void)host;
    if (!s) return answer_u8(nvram_int("dtu_cli_redialtm"), out_len, out);
    // The range 1..10 is checked on the byte itself, so 0 is refused, and extra bytes are ignored.
    if (in_len < 1 || in[0] < 1 || in[0] > 10 || !room_for(out_len, 1)) return -1;
    nvram_set("dtu_cli_redialtm", cfg_itoa(in[0]));
    return echo(in, 1, out_len, out);
}

// A float row: exactly 4 bytes, 0..99999 (NaN refused); n truncated toward zero.
bool float_value(uint16_t in_len, const uint8_t* in, float* f)
{
    // Unlike the integer rows, a longer value is refused too. The bounds are inclusive and keep
    // the later casts to int and uint32_t within range.
    if (in_len != 4) return false;
    *f = float_of(in);
    return !std::isnan(*f) && *f >= 0.0f && *f <= 99999.0f;
}

int float_row(const char* key, const char* log_fmt, uint16_t in_len, const uint8_t* in, uint16_t* out_len,
              uint8_t* out, int s)
{
    // The setting is stored as a whole number, so a get can only answer whole values.
    if (!s) return answer_float(static_cast<float>(nvram_int(key)), out_len, out);
    float f;
    if (!float_value(in_len, in, &f) || !room_for(out_len, 4)) return -1;
    // The format comes from the caller and must hold exactly one %f, which takes a double.
    logmsg(6, log_fmt, static_cast<double>(f));
    // The cast drops the fraction: 12.9 is stored as "12". The set still echoes 12.9, and a later
    // get answers 12.0.
    nvram_set(key, cfg_itoa(static_cast<int>(f)));
    return echo(in, 4, out_len, out);
}
HANDLER(param_redial_interval_f) { (void)host; return float_row("dtu_cli_redialivl", "Dial inval = %f", in_len, in, out_len, out, s); }
HANDLER(param_redial_times_f) { (void)host; return float_row("dtu_cli_redialtm", "Dial cnt = %f", in_len, in, out_len, out, s); }
HANDLER(param_redial_wait_f) { (void)host; return float_row("dtu_cli_redialwait", "Dial wait = %f", in_len, in, out_len, out, s); }

HANDLER(param_reboot_count_f)
{
    (void)host;
    // The count itself is not stored, only a timeout derived from it with the interval, times and
    // wait in force now. Set those three first: if one changes later, the same stored timeout may
    // read back as a different count.
    uint32_t i = setting_u32("dtu_cli_redialivl"), t = setting_u32("dtu_cli_redialtm"),
             w = setting_u32("dtu_cli_redialwait");
    if (!s) {
        float n = static_cast<float>(param_reboot_count(setting_u32("dtu_cli_tmot"), i, t, w));
        logmsg(6, "Dial Reboot Cnt = %f", static_cast<double>(n));
        return answer_float(n, out_len, out);
    }
    float f;
    if (!float_value(in_len, in, &f) || !room_for(out_len, 4)) return -1;
    uint32_t n = static_cast<uint32_t>(f);
    // With interval 30, times 3 and wait 600, a received 7 becomes 1410, and the get above turns
    // 1410 back into 7.
    uint32_t m = param_reboot_tmot(n, i, t, w);
    logmsg(6, "Rcv Reboot Cnt = %d, tran to tmout = %d", static_cast<int>(n), static_cast<int>(m));
    nvram_set("dtu_cli_tmot", cfg_itoa(static_cast<int>(m)));
    return echo(in, 4, out_len, out);
}

// ---- server port, keep-online ----

HANDLER(param_server_port)
{
    (void)host;
    if (!s) return answer_text(nvram_safe_get("dtu_servport"), out_len, out);
    // Ten bytes include a trailing NUL and any leading zeros.
    if (in_len > 10 || !room_for(out_len, in_len)) return -1;
    // Decimal digits only, 1..65535, stored as received.
    std::string text = text_of(in, in_len);
    long v = 0;
    // The limit is tested after each digit, so v never passes 655359 and cannot overflow even
    // where long has 32 bits.
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        if (v > 65535) return -1;
    }
    // Catches the empty text, a value starting with NUL, and zeros alone such as "000".
    if (text.empty() || v < 1) return -1;
    nvram_set("dtu_servport", text.c_str());
    return echo(in, in_len, out_len, out);
}

HANDLER(param_keeponline_mode)
{
    (void)host;
    if (!s) {
        // The stored mode is translated for the wire; a mode without a wire value is refused
        // rather than sent raw.
        int wire = kponm_to_wire(nvram_int("w1_kponm"));
        return wire < 0 ? -1 : answer_u8(wire, out_len, out);
    }
    if (in_len < 1 || !room_for(out_len, 1)) return -1;
    // Translated before the write, so an unknown mode leaves w1_kponm as it was. The echo carries
    // the wire value, not the stored one.
    int stored = kponm_to_stored(in[0]);
    if (stored < 0) return -1;
    nvram_set("w1_kponm", cfg_itoa(stored));
    return echo(in, 1, out_len, out);
}

HANDLER(param_keeponline_hosts)
{
    (void)host;
    if (s) {
        // Four bytes set the first host only and leave the second as it is; eight bytes set both.
        // Other lengths, such as 6, change nothing.
        if ((in_len != 4 && in_len != 8) || !room_for(out_len, in_len)) return -1;
        if (in_len == 8) nvram_set("w1_kponsec", bytes_to_dotted(in + 4).c_str());
        nvram_set("w1_kponfst", bytes_to_dotted(in).c_str());
        return echo(in, in_len, out_len, out);
    }
    // All 8 bytes are cleared below before it is known whether there is an answer, so the full
    // room is needed even when the result turns out empty.
    if (!room_for(out_len, 8)) return -1;
    static constexpr const char* keys[2] = {"w1_kponfst", "w1_kponsec"};
    bool any = false, last_zero = false;
    std::memset(out, 0, 8);
    for (int k = 0; k < 2; ++k) {
        const char* text = nvram_safe_get(keys[k]);
        uint8_t a[4];
        // A host that is not a dotted address, such as a name or an unset key, is skipped and its
        // four bytes stay zero.
        if (text[0] >= '0' && text[0] <= '9' && dotted_to_bytes(text, a)) {
            std::memcpy(out + 4 * k, a, 4);
            any = true;
            // Overwritten by each address that parses, so the second host decides when both do,
            // and the first decides when it alone does.
            last_zero = !a[0] && !a[1] && !a[2] && !a[3];
        }
    }
    *out_len = (!any || last_zero) ? 0 : 8;
    return *out_len;
}

// ---- the client list ----

HANDLER(param_device_id)
{
    (void)host;
    // Held until return, so that preparing the list, changing or reading it and building the
    // answer form one step for other users of this lock.
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    cli_list_ensure_entries();
    if (s) {
        logmsg(6, "Set devno");
        if (in_len > 16 || !room_for(out_len, in_len)) return -1;
        std::string text = text_of(in, in_len);
        // The text becomes one field of a list whose fields are parted by commas and entries by
        // semicolons, so its characters are checked before it is written.
        if (!cli_field_value_ok(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()))) return -1;
        // Entry number 0 addresses the whole list: the id goes into every entry, while the get
        // below reads it from entry 1.
        if (cli_list_set_field(0, 1, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())) < 0)
            return -1;
        return echo(in, in_len, out_len, out);
    }
    std::string f[CLI_FIELDS_MAX];
    if (cli_wellformed_entry(1, f, false) < 0) {
        *out_len = 0;
        return 0;
    }
    return answer_text(f[1].c_str(), out_len, out);
}

// Host (field 3) or port (field 4) of centre n.
int param_center_field(int n, bool port, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out, int s)
{
    // The list lock is recursive and covers the whole call, from preparing the entries to the
    // answer.
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    cli_list_ensure_entries();
    if (s) {
        logmsg(6, "Set server %d %s", n, port ? "port" : "ip");
        if (in_len > 32 || !room_for(out_len, in_len)) return -1;
        std::string text;
        if (port) {
            if (in_len < 4) return -1;
            uint32_t v = get_le32(in);
            // The full 32-bit number is compared, so 65536 (00 00 01 00) is refused instead of
            // being cut to port 0.
            if (v > 65535) return -1;
            text = cfg_itoa(static_cast<int>(v));
        } else {
            text = text_of(in, in_len);
            if (!cli_field_value_ok(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())))
                return -1;
        }
        // Host and port share this write. The port was turned into decimal text above because the
        // list holds text fields.
        if (cli_list_set_field(n, port ? 4 : 3, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int>(text.size())) < 0)
            return -1;
        return echo(in, in_len, out_len, out);
    }
    std::string f[CLI_FIELDS_MAX];
    // No usable entry for this centre is answered with length zero, not with a refusal.
    if (cli_wellformed_entry(n, f, true) < 0) {
        *out_len = 0;
        return 0;
    }
    if (port) return answer_le32(static_cast<uint32_t>(setting_int(f[4].c_str())), out_len, out);
    // Only a host beginning with a digit is reported. A name such as host.example gives an empty
    // answer, although a set may store one.
    if (f[3].empty() || f[3][0] < '0' || f[3][0] > '9') {
        *out_len = 0;
        return 0;
    }
    return answer_text(f[3].c_str(), out_len, out);
}
HANDLER(param_center1_ip) { (void)host; return param_center_field(1, false, in_len, in, out_len, out, s); }
HANDLER(param_center2_ip) { (void)host; return param_center_field(2, false, in_len, in, out_len, out, s); }
HANDLER(param_center1_port) { (void)host; return param_center_field(1, true, in_len, in, out_len, out, s); }
HANDLER(param_center2_port) { (void)host; return param_center_field(2, true, in_len, in, out_len, out, s); }

HANDLER(param_work_mode)
{
    (void)host;
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    if (s) {
        if (in_len < 1 || !room_for(out_len, 1)) return -1;
        // Server mode is held in two settings of its own, so this branch leaves the client list
        // alone.
        if (in[0] == WORK_MODE_SERVER) {
            nvram_set("dtu_mode", "2");
            nvram_set("dtu_servmode", "5");
            return echo(in, 1, out_len, out);
        }
        cli_list_ensure_entries();
        // Looked up before dtu_mode is written, so an unknown mode does not switch a device out of
        // server mode.
        int type = work_mode_to_type(in[0]);
        if (type < 0) return -1;
        nvram_set("dtu_mode", "1");
        const char* text = cfg_itoa(type);
        // Entry 0 again stands for all entries; field 0 is the type that the get reads back from
        // entry 1.
        if (cli_list_set_field(0, 0, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text))) < 0)
            return -1;
        return echo(in, 1, out_len, out);
    }
    int mode = nvram_int("dtu_mode");
    // Mode 2 is reported only together with server mode 5; another server mode has no value on
    // this row and is refused.
    if (mode == 2) return nvram_int("dtu_servmode") == 5 ? answer_u8(WORK_MODE_SERVER, out_len, out) : -1;
    if (mode != 1) return -1;
    cli_list_ensure_entries();
    std::string f[CLI_FIELDS_MAX];
    if (cli_wellformed_entry(1, f, false) < 0) return -1;
    int wire = work_mode_from_type(setting_int(f[0].c_str()));
    return wire < 0 ? -1 : answer_u8(wire, out_len, out);
}

// ---- reference position, DMZ, LAN ----

int param_position(const char* key, double limit, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
                   int s)
{
    if (!s) return answer_text(nvram_safe_get(key), out_len, out);
    // 31 bytes at most, so the zero-filled 32-byte buffer still ends in a NUL for strtod and
    // nvram_set.
    if (in_len > 31 || !room_for(out_len, in_len)) return -1;
    char text[32] = {};
    std::memcpy(text, in, in_len);
    double v = std::strtod(text, nullptr);
    // NaN would pass both comparisons, hence its own test; infinities fail the limits. Both ends,
    // such as 180 and -180, are accepted.
    if (std::isnan(v) || v > limit || v < -limit) return -1;
    nvram_set(key, text);
    return echo(in, in_len, out_len, out);
}
HANDLER(param_longitude) { (void)host; return param_position("ntrip_long", 180.0, in_len, in, out_len, out, s); }
HANDLER(param_latitude) { (void)host; return param_position("ntrip_lat", 90.0, in_len, in, out_len, out, s); }

HANDLER(param_dmz)
{
    (void)host;
    if (!s) {
        char text[32];
        // snprintf cuts the text to 31 characters and always closes it with a NUL.
        std::snprintf(text, sizeof text, "%d,%s", nvram_int("dmz_enable"), nvram_safe_get("dmz_ipaddr"));
        logmsg(6, "DMZ = %s", text);
        return answer_text(text, out_len, out);
    }
    if (in_len > 32 || !room_for(out_len, in_len)) return -1;
    // "<0 or 1>,<1-3 decimal digits, 0..255>"
    std::string text = text_of(in, in_len);
    // Splits at the first comma; a second comma lands in word and fails the digit test.
    size_t comma = text.find(',');
    if (comma == std::string::npos) return -1;
    std::string flag = text.substr(0, comma), word = text.substr(comma + 1);
    if (flag != "0" && flag != "1") return -1;
    // At most three digits keeps v at 999 or less, so the sum cannot overflow before the test
    // against 255.
    if (word.empty() || word.size() > 3) return -1;
    int v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    if (v > 255) return -1;
    logmsg(6, "dmz_enable = %d, dmz_ipaddr = %s", flag[0] - '0', word.c_str());
    // Both parts have passed by now, so a bad address part never leaves a changed enable flag
    // behind.
    nvram_set("dmz_enable", flag.c_str());
    nvram_set("dmz_ipaddr", word.c_str());
    return echo(in, in_len, out_len, out);
}

HANDLER(param_lan_ip)
{
    (void)host;
    if (!s) return answer_text(nvram_safe_get("lan_ipaddr"), out_len, out);
    if (in_len > 32 || !room_for(out_len, in_len)) return -1;
    std::string text = text_of(in, in_len);
    uint8_t a[4];
    // The four bytes are parsed only as a check and then dropped; the text itself is what gets
    // stored.
    if (!dotted_to_bytes(text.c_str(), a)) return -1;
    nvram_set("lan_ipaddr", text.c_str());
    return echo(in, in_len, out_len, out);
}

#undef HANDLER
#undef UNUSED_ARGS

}  // namespace

// With i = 30, t = 3, w = 600 a cycle r is 690. For m = 1410, q = 2 and rest = 30, so k = 1 and
// the count is 2 * 3 + 1 = 7.
uint32_t param_reboot_count(uint32_t m, uint32_t i, uint32_t t, uint32_t w)
{
    uint32_t r = i * t + w;  // one cycle: t attempts i seconds apart, then the wait
    // r is zero when the wait is zero and the interval or times is too; the test avoids a division
    // by zero.
    uint32_t q = r ? m / r : 0;
    uint32_t rest = r ? m % r : 0;
    // A rest that reaches i * t lies in the wait, when all t attempts are done: m = 90 gives rest
    // = 90 and k = 3.
    uint32_t k = rest < i * t ? (i ? rest / i : 0) : t;
    uint32_t n = q * t + k;
    // A count of 0 is never reported; a timeout too short for one attempt reads as 1.
    return n ? n : 1;
}

// Reverse of param_reboot_count: whole cycles of t attempts plus i for each attempt left over. For
// n = 7 with 30, 3, 600: 2 * 690 + 30 = 1410.
uint32_t param_reboot_tmot(uint32_t n, uint32_t i, uint32_t t, uint32_t w)
{
    uint32_t r = i * t + w;
    uint32_t q = t ? n / t : 0;
    uint32_t rest = t ? n % t : 0;
    uint32_t m = q * r + rest * i;
    // n = 6 gives 2 * 690 - 600 = 780, which reads back as 6. The test on q keeps n = 0 and t = 0
    // at 0, where the subtraction would wrap.
    if (rest == 0 && q != 0) m -= w;  // no wait after the last full cycle
    return m;
}

// Access, type, tag, nominal length, handler.
const tag_entry param_table[PARAM_ROWS] = {
    {0, PARAM_U8, 0x8183, 1, param_link_state},
    {0, PARAM_U8, 0x8184, 1, param_signal_level},
    {0, PARAM_TEXT, 0x81CA, 16, param_modem_ident},
    {0, PARAM_TEXT, 0x800C, 32, param_wan_ip_text},
    {0, PARAM_U32, 0x800B, 4, param_const_1},
    {1, PARAM_U16, 0x0011, 2, param_baud1},
    {1, PARAM_U8, 0x0012, 1, param_databits1},
    {1, PARAM_U8, 0x0013, 1, param_stopbits1},
    {1, PARAM_U8, 0x0014, 1, param_parity1},
    {1, PARAM_U16, 0x0015, 2, param_check_1_100},
    {1, PARAM_U8, 0x0017, 1, param_echo_byte},
    {1, PARAM_U16, 0x8118, 2, param_check_10_1024},
    {1, PARAM_U8, 0x0007, 1, param_flowctrl1},
    {1, PARAM_U16, 0x815C, 2, param_baud2},
    {1, PARAM_U8, 0x815D, 1, param_databits2},
    {1, PARAM_U8, 0x815E, 1, param_stopbits2},
    {1, PARAM_U8, 0x815F, 1, param_parity2},
    {1, PARAM_U16, 0x8160, 2, param_check_1_100},
    {1, PARAM_U8, 0x8162, 1, param_echo_byte},
    {1, PARAM_U16, 0x8161, 2, param_check_10_1024},
    {1, PARAM_U8, 0x001E, 1, param_zero_a},
    {1, PARAM_U8, 0x8006, 1, param_zero_b},
    {1, PARAM_U8, 0x818A, 1, param_zero_c},
    {1, PARAM_TEXT, 0x8013, 32, param_dial_str_a},
    {1, PARAM_TEXT, 0x0003, 32, param_dial_str_b},
    {1, PARAM_TEXT, 0x0004, 32, param_dial_str_c},
    {1, PARAM_U16, 0x8116, 2, param_redial_interval},
    {1, PARAM_U8, 0x8117, 1, param_redial_times},
    {1, PARAM_TEXT, 0x9003, 6, param_server_port},
    {1, PARAM_U8, 0x819D, 1, param_keeponline_mode},
    {1, PARAM_IPV4, 0x8119, 4, param_keeponline_hosts},
    {1, PARAM_TEXT, 0x0023, 16, param_device_id},
    {1, PARAM_TEXT, 0x8014, 32, param_center1_ip},
    {1, PARAM_TEXT, 0x8016, 32, param_center2_ip},
    {1, PARAM_U32, 0x8015, 4, param_center1_port},
    {1, PARAM_U32, 0x8017, 4, param_center2_port},
    {1, PARAM_U8, 0x001A, 1, param_work_mode},
    {1, PARAM_U8, 0x0018, 1, param_const_5},
    {1, PARAM_U8, 0x8165, 1, param_const_8},
    {1, PARAM_DECIMAL, 0x6008, 8, param_longitude},
    {1, PARAM_DECIMAL, 0x6009, 8, param_latitude},
    {1, PARAM_FLOAT, 0x8018, 4, param_redial_interval_f},
    {1, PARAM_FLOAT, 0x8019, 4, param_redial_times_f},
    {1, PARAM_FLOAT, 0x801A, 4, param_reboot_count_f},
    {1, PARAM_FLOAT, 0x801B, 4, param_redial_wait_f},
    {1, PARAM_TEXT, 0x9001, 32, param_dmz},
    {1, PARAM_TEXT, 0x9002, 32, param_lan_ip},
};
