/*
 * Runs the login dialogue and request handling for master stations and management tools, with each
 * port's progress held in its enc_session. On the uplink, enc_sta_rx cuts the receive buffer into
 * frames and sends tool frames to enc_mng_rx and the rest to station_machine; on the downlink,
 * enc_dev_rx tries enc_mng_rx first and offers what is left to a station session as IEC data. The
 * rsp_ helpers do the chip work and answer through reply or a status, and the dispatchers advance
 * the state only when a login step succeeds. One timer per session limits login time and idle
 * time.
 */
#include "cryptgate/session_ops.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/chip.h"
#include "cryptgate/links.h"
#include "cryptgate/pkt.h"

#include <algorithm>
#include <cstring>
#include <new>

// The two tables differ in the receive function and in the last entry: the uplink deletes its
// session, the downlink keeps it allocated, and enc_session_alloc then clears and reuses it.
const enc_sess_ops enc_up_sess_ops = {enc_session_alloc, enc_sta_rx, enc_session_free};
const enc_sess_ops enc_dw_sess_ops = {enc_session_alloc, enc_dev_rx, enc_session_keep};

namespace {

// Seconds, used both as the limit for a new peer to log in and as the idle limit after login.
constexpr int kIdleSeconds = 600;
constexpr int kItemMax = 512;
// Certificate bytes per frame when a station asks for an export; a tool gets the whole certificate
// in one frame instead.
constexpr int kExportChunk = 242;

// Zeroing also gives ENC_ST_IDLE and wipes the timer, so a timer that may be armed must be
// cancelled before this call. The frame buffer is reset after the memset, which would otherwise
// undo that reset.
void clear_session(enc_session* s)
{
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    enc_buf_reset(&s->frame);
}

// Builds a reply of type with the items into the session's frame buffer
// and sends it on the port: 0 sent, -1 not built or not sent.
int reply(enc_port* port, int type, std::initializer_list<enc_item> items, bool encrypt = false)
{
    // The one frame buffer per session also receives the IEC data of an incoming station frame, so
    // replying overwrites that data.
    enc_session* s = port->session;
    s->frame.read = 0;
    s->frame.write = 0;
    if (enc_pkt_build(s, type, &s->frame, nullptr, items.begin(), static_cast<int>(items.size()), encrypt) != 0)
        return -1;
    return port->tx_hook && port->tx_hook(port, &s->frame) >= 0 ? 0 : -1;
}

// enc_item takes a mutable pointer, hence the cast. The item only points at the data, which must
// stay alive until the reply has been built.
enc_item item(const uint8_t* data, int len) { return {const_cast<uint8_t*>(data), len, len}; }

// fmt must contain exactly eight integer conversions, and b must point at eight readable bytes.
void log8(int pri, const char* fmt, const uint8_t* b)
{
    logmsg(pri, fmt, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

// First handshake step, shared by 0x20 and 0x50: takes the station's 8 random bytes and answers
// with 8 of our own, a 64-byte signature and one key byte, 73 bytes of items. Failures go out as
// type 0x1F, not as the reply type.
int rsp_sta_r1(enc_port* port, int type, const uint8_t* in, int n)
{
    enc_session* s = port->session;
    if (n != 8) {
        enc_send_status(port, 0x1F, ENC_SW_RANDOM);
        return -1;
    }
    log8(4, "->Sta R1 %02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", in);
    std::memcpy(s->r, in, 8);
    uint8_t sig[64];
    if (enc_chip_sta_auth(s->r, s->r2, sig) != 0) {
        enc_send_status(port, 0x1F, ENC_SW_RANDOM);
        return -1;
    }
    log8(4, "Sta-> R1+R2 %02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", s->r2);
    s->gw_key = 6;
    return reply(port, type, {item(s->r2, 8), item(sig, 64), item(&s->gw_key, 1)});
}

// Expects 65 bytes: the signature in bytes 0 to 63 and the number of the station key to check it
// with in byte 64.
int rsp_sta_sign(enc_port* port, int type, const uint8_t* in, int n)
{
    enc_session* s = port->session;
    if (n != 65) {
        enc_send_status(port, type, ENC_SW_PEER_REJECTED);
        return -1;
    }
    s->sta_key = in[64];
    logmsg(4, "->Sta Sign 0x%02x", s->sta_key);
    if (enc_chip_sta_verify(s->sta_key, in) != 0) {
        enc_send_status(port, type, ENC_SW_PEER_REJECTED);
        return -1;
    }
    // enc_send_status returns 1 when the status went out. If the OK cannot be sent the result is
    // -1, so the caller does not advance a state the station knows nothing about.
    if (enc_send_status(port, type, ENC_SW_OK) != 1) return -1;
    logmsg(4, "Sta-> Sign Ok");
    return 0;
}

int rsp_chipno(enc_port* port, int type)
{
    logmsg(6, "Req chipno");
    uint8_t no[8];
    if (enc_chip_number(no) != 0) {
        enc_send_status(port, 0x1F, ENC_SW_CHIP);
        return -1;
    }
    log8(6, "Chip No: %02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", no);
    if (reply(port, type, {item(no, 8)}) != 0) {
        enc_send_status(port, 0x1F, ENC_SW_CHIP);
        return -1;
    }
    return 0;
}

int rsp_key_version(enc_port* port, int type)
{
    uint8_t ver = 0, rnd[8];
    if (enc_chip_key_version(&ver) != 0 || enc_chip_random(rnd) != 0) {
        enc_send_status(port, 0x1F, ENC_SW_CHIP);
        return -1;
    }
    logmsg(6, "Ver: %02X", ver);
    return reply(port, type, {item(&ver, 1), item(rnd, 8)});
}

// The 246 bytes are 245 bytes of key data followed by a one-byte argument at in[245]. The length
// test comes first, so that last byte is read only when it exists. p1 is 0 for request 0x62 and 1
// for 0x64, and code is the matching failure status.
int rsp_key_update(enc_port* port, int type, int p1, uint16_t code, const uint8_t* in, int n)
{
    if (n != 246 || enc_chip_key_update(p1, in[245], in) != 0) {
        enc_send_status(port, type, code);
        return -1;
    }
    return enc_send_status(port, type, ENC_SW_OK) == 1 ? 0 : -1;
}

// 0x70 (enciphered and signed), 0x72 and 0x3E (plain; 0x3E acknowledges chunks).
int rsp_cert_import(enc_port* port, int type, int req, const uint8_t* in, int n)
{
    enc_session* s = port->session;
    // Three header bytes come before the data: slot, chunk count, chunk index, in the order
    // rsp_cert_export sends them.
    if (n < 3) {
        enc_send_status(port, 0x45, ENC_SW_MULTIPKT);
        return -1;
    }
    const int slot = in[0];
    // The slot comes from the peer and indexes certs, which has 8 entries, so 0 to 7 are accepted.
    if (slot >= 8) {
        enc_send_status(port, type, ENC_SW_CERT);
        return -1;
    }
    enc_multipkt& rec = s->certs[slot];
    // Chunks collect in the slot's own record. Only a result of 0 goes on to use the record as a
    // whole certificate; other results are passed straight back.
    const int r = enc_pkt_mul(port, &rec, in[2], in[1], in + 3, n - 3, req == 0x3E);
    if (r != 0) return r;
    // The deciphered text carries 1 byte before the certificate and 71 after it, so fewer than 72
    // bytes is refused. With ol = 600, 528 bytes starting at out + 1 are copied back over the
    // record, and the import below then works the same for enciphered and plain requests.
    if (req == 0x70) {
        static uint8_t out[1024];
        int ol = sizeof out;
        if (enc_cert_decipher_check(s, rec.data, rec.length, out, &ol) != 0 || ol < 1 + 71) {
            enc_send_status(port, type, ENC_SW_CERT);
            return -1;
        }
        rec.length = ol - 1 - 71;
        std::memcpy(rec.data, out + 1, static_cast<size_t>(rec.length));
    }
    if (enc_chip_import_cert(slot, rec.data, rec.length) != 0) {
        enc_send_status(port, type, ENC_SW_CERT);
        return -1;
    }
    return enc_send_status(port, type, ENC_SW_OK) == 1 ? 0 : -1;
}

int rsp_cert_export(enc_port* port, int type, int chunk)
{
    static uint8_t cert[1021];
    int len = sizeof cert;
    if (enc_chip_export_cert(cert, &len) != 0 || len <= 0) {
        enc_send_status(port, 0x1F, ENC_SW_CHIP);
        return -1;
    }
    // A chunk of 0 or less means one frame with everything. Otherwise the count rounds up: 1021
    // bytes in chunks of 242 give (1021 + 241) / 242 = 5 frames, four full ones and a last one of
    // 53 bytes.
    if (chunk <= 0) chunk = len;
    const uint8_t six = 6;
    const uint8_t count = static_cast<uint8_t>((len + chunk - 1) / chunk);
    for (int i = 0; i < count; ++i) {
        // Indexes on the wire start at 1, since enc_multipkt uses 0 for no chunk taken yet.
        const uint8_t index = static_cast<uint8_t>(i + 1);
        const int n = len - i * chunk < chunk ? len - i * chunk : chunk;
        if (reply(port, type, {item(&six, 1), item(&count, 1), item(&index, 1), item(cert + i * chunk, n)}) != 0)
            return -1;
    }
    return 0;
}

// First tool login step. Each chunk has the 3-byte header in front and the 8-byte tool ID at the
// end, so at least 11 bytes are needed; with n = 211 the certificate part is 200 bytes at in + 3
// and the ID starts at in + 203.
int rsp_tool_cert(enc_port* port, const uint8_t* in, int n)
{
    enc_session* s = port->session;
    if (n < 11) {
        enc_send_status(port, 0x45, ENC_SW_MULTIPKT);
        return -1;
    }
    if (in[0] != 7) return -1;  // no answer
    const uint8_t* id = in + n - 8;
    logmsg(6, "MNG ID %d, %02x %02x %02x %02x %02x %02x %02x %02x ", in[0], id[0], id[1], id[2], id[3], id[4], id[5],
           id[6], id[7]);
    std::memcpy(s->tool_id, id, 8);
    enc_multipkt& rec = s->certs[7];
    const int r = enc_pkt_mul(port, &rec, in[2], in[1], in + 3, n - 11, true);
    if (r != 0) return r;
    if (enc_chip_tool_verify_cert(rec.data, rec.length) != 0) {
        // Clears the chunk counters along with the data, so the next attempt starts from an empty
        // record.
        std::memset(&rec, 0, sizeof rec);
        logmsg(3, "CER CHK fail");
        enc_send_status(port, 0x33, ENC_SW_PEER_REJECTED);
        return -1;
    }
    // The tool gets 8 fresh random bytes, also kept in s->r, the field that holds R1 in a station
    // handshake. If they cannot be sent, the login step fails.
    if (enc_chip_random(s->r) != 0 || reply(port, 0x31, {item(s->r, 8)}) != 0) {
        enc_send_status(port, 0x33, ENC_SW_PEER_REJECTED);
        return -1;
    }
    return 0;
}

// Sends a status only on failure. The OK is left to tool_dispatch, which ties the state change to
// that status having gone out.
int rsp_tool_sign(enc_port* port, const uint8_t* in, int n)
{
    if (enc_chip_tool_verify_sign(in, n) != 0) {
        logmsg(3, "SIGN CHK fail");
        enc_send_status(port, 0x33, ENC_SW_PEER_REJECTED);
        return -1;
    }
    return 0;
}

// The ID always fills 24 bytes: a shorter value is padded with zeros, a longer one is cut, and at
// 24 characters or more there is no terminating zero.
int rsp_devid(enc_port* port, int type)
{
    uint8_t id[24] = {0};
    const char* v = nvram_safe_get("enc_devid");
    std::memcpy(id, v, std::min<size_t>(std::strlen(v), sizeof id));
    if (reply(port, type, {item(id, 24)}) != 0) {
        enc_send_status(port, 0x1F, ENC_SW_CHIP);
        return -1;
    }
    return 0;
}

int rsp_pubkey(enc_port* port, int type)
{
    uint8_t pub[72];
    int len = sizeof pub;
    if (enc_chip_export_pubkey(pub, &len) != 0) {
        enc_send_status(port, 0x1F, ENC_SW_PUBKEY);
        return -1;
    }
    // The only reply here that asks enc_pkt_build for encryption.
    return reply(port, type, {item(pub, len)}, true);
}

// The header is just chunk count and index, with no slot, because the data to sign collects in its
// own record apart from the certificates.
int rsp_sign(enc_port* port, int type, const uint8_t* in, int n)
{
    enc_session* s = port->session;
    if (n < 2) {
        enc_send_status(port, 0x45, ENC_SW_MULTIPKT);
        return -1;
    }
    const int r = enc_pkt_mul(port, &s->sign, in[1], in[0], in + 2, n - 2, true);
    if (r != 0) return r;
    uint8_t sig[64];
    int len = sizeof sig;
    if (enc_chip_sign(s->sign.data, s->sign.length, sig, &len) != 0) return -1;  // no answer
    return reply(port, type, {item(sig, len)});
}

// Reads the certificate file into slot 6's reassembly record and imports it from there, so bytes
// already collected in that record are replaced. The length is recorded only after both steps
// succeed.
int rsp_cert_writeback(enc_port* port, int type)
{
    enc_multipkt& rec = port->session->certs[6];
    int len = sizeof rec.data;
    if (enc_chip_read_file_cert(rec.data, &len) != 0 || enc_chip_import_cert(6, rec.data, len) != 0) {
        enc_send_status(port, type, ENC_SW_CERT);
        return -1;
    }
    rec.length = len;
    return enc_send_status(port, type, ENC_SW_OK) == 1 ? 0 : -1;
}

int rsp_tool_key(enc_port* port, int type, const uint8_t* in, int n)
{
    if (enc_chip_tool_key(in, n) != 0) {
        enc_send_status(port, type, ENC_SW_KEY_UPDATE_2);
        return -1;
    }
    return enc_send_status(port, type, ENC_SW_OK) == 1 ? 0 : -1;
}

// One parsed station frame of type t with item (in, n); iec_len: the IEC
// frame copied into the session's frame buffer.  0, 1 or -1.
int station_machine(enc_port* port, int t, const uint8_t* in, int n, int iec_len)
{
    enc_session* s = port->session;
    // Station and tool logins share one state field, so a station frame ends a tool's login.
    // enc_mng_rx does the reverse when a tool frame arrives in a station state.
    if (s->state == ENC_ST_TOOL_CERT || s->state == ENC_ST_TOOL) {
        logmsg(6, "change obj to station");
        s->state = ENC_ST_IDLE;
    }
    // 0x1F is the type our own error statuses use, so it is logged and never answered; otherwise
    // two ends could keep sending errors to each other.
    if (t == 0x1F) {
        logmsg(3, "%d: process err: %02x %02x", __LINE__, n > 0 ? in[0] : 0, n > 1 ? in[1] : 0);
        return -1;
    }
    // Both handshake openers are taken in whatever state the station is in. Success puts even an
    // authenticated session back to waiting for a signature, while failure leaves the state as it
    // was.
    if (t == 0x20) {
        if (rsp_sta_r1(port, 0x21, in, n) == 0) s->state = ENC_ST_R1;
        return 1;
    }
    if (t == 0x50) {
        if (rsp_sta_r1(port, 0x51, in, n) == 0) s->state = ENC_ST_R1_2;
        return 1;
    }
    switch (s->state) {
    case ENC_ST_IDLE:
        if (enc_pkt_dump && t < 8) {
            logmsg(6, "IECRX");
            DUMP_BUFFER(iec_len, s->frame.data.data());
        }
        if (t == 0x62)
            enc_send_status(port, 0x63, ENC_SW_KEY_UPDATE_1);
        else if (t == 0x64)
            enc_send_status(port, 0x65, ENC_SW_KEY_UPDATE_2);
        else if (t == 0x70) {
            // A refused import is answered once, on its last chunk: of three chunks, index 1 and 2
            // pass silently and index 3 of 3 gets the status.
            if (n >= 3 && in[1] == in[2]) enc_send_status(port, 0x71, ENC_SW_CERT);
        } else
            enc_send_status(port, 0x1F, ENC_SW_TYPE);
        return 1;
    case ENC_ST_R1:
        if (t == 0x22) {
            if (rsp_sta_sign(port, 0x23, in, n) == 0) s->state = ENC_ST_SIGNED;
        } else {
            enc_send_status(port, 0x1F, ENC_SW_TYPE);
        }
        return 1;
    // Nothing is accepted here; the way forward is 0x50, which is handled before this switch.
    case ENC_ST_SIGNED:
        enc_send_status(port, 0x1F, ENC_SW_TYPE);
        return 1;
    case ENC_ST_R1_2:
        if (t == 0x52) {
            if (rsp_sta_sign(port, 0x53, in, n) == 0) {
                // Clearing stranger ends the login limit. From now on frames extend the timer, and
                // its expiry logs the station out instead of dropping the link.
                s->state = ENC_ST_AUTH;
                s->stranger = nullptr;
            }
        } else {
            enc_send_status(port, 0x1F, ENC_SW_TYPE);
        }
        return 1;
    default:
        break;
    }
    // Authenticated (4) or data flowing (5).
    switch (t) {
    case 0x76:
        break;
    case 0x54:
        rsp_chipno(port, 0x55);
        break;
    case 0x60:
        rsp_key_version(port, 0x61);
        break;
    case 0x62:
        rsp_key_update(port, 0x63, 0, ENC_SW_KEY_UPDATE_1, in, n);
        break;
    case 0x64:
        rsp_key_update(port, 0x65, 1, ENC_SW_KEY_UPDATE_2, in, n);
        break;
    case 0x70:
        rsp_cert_import(port, 0x71, 0x70, in, n);
        break;
    case 0x72:
        rsp_cert_import(port, 0x73, 0x72, in, n);
        break;
    case 0x74:
        rsp_cert_export(port, 0x75, kExportChunk);
        break;
    default:
        // The first frame that is not one of the commands above switches to data flow.
        // station_session picks only that state, so terminal data goes up only after the station
        // has sent such a frame.
        if (s->state == ENC_ST_AUTH) s->state = ENC_ST_DATA;
        // The parser has already put the IEC bytes at the start of this buffer, so setting the
        // offsets is enough to pass them on. Only types below 8 carry IEC data: type 3 with 20
        // bytes forwards 20, a type of 8 or above forwards an empty buffer.
        s->frame.read = 0;
        s->frame.write = t < 8 ? iec_len : 0;
        enc_dw_tx(&s->frame);
        break;
    }
    return 1;
}

// The first uplink slot with a connected station in state 5.
enc_session* station_session()
{
    // The session pointer is tested before its state is read. With several stations in data flow,
    // the lowest slot gets the terminal's frames.
    for (auto& l : enc_up.links)
        if (l.enabled && l.fd >= 0 && l.session && l.session->state == ENC_ST_DATA) return l.session;
    return nullptr;
}

// Does not check the login itself; enc_mng_rx decides which types may get here in which state.
void tool_dispatch(enc_port* port, int t, const uint8_t* in, int n, int count)
{
    enc_session* s = port->session;
    switch (t) {
    case 0x30:
        if (rsp_tool_cert(port, in, n) == 0) s->state = ENC_ST_TOOL_CERT;
        break;
    case 0x32:
        // The tool counts as logged in only when its signature verified and the OK was sent. After
        // a failure the state stays ENC_ST_TOOL_CERT, so another 0x32 may follow.
        if (rsp_tool_sign(port, in, n) == 0 && enc_send_status(port, 0x33, ENC_SW_OK) == 1) {
            s->state = ENC_ST_TOOL;
            s->stranger = nullptr;
        }
        break;
    case 0x34:
        rsp_key_version(port, 0x35);
        break;
    case 0x36:
        rsp_devid(port, 0x37);
        break;
    case 0x38:
        rsp_chipno(port, 0x39);
        break;
    case 0x3A:
        rsp_pubkey(port, 0x3B);
        break;
    case 0x3C:
        rsp_sign(port, 0x3D, in, n);
        break;
    case 0x3E:
        rsp_cert_import(port, 0x3F, 0x3E, in, n);
        break;
    case 0x40:
        rsp_cert_writeback(port, 0x41);
        break;
    case 0x42:
        rsp_cert_export(port, 0x43, 0);
        break;
    case 0x46:
        rsp_tool_key(port, 0x47, in, n);
        break;
    // Taken without an answer; 0x45 is also the type under which chunk errors are sent out.
    case 0x45:
    case 0x48:
        break;
    default:
        logmsg(3, "%d: Unknow type 0x%02x %d,%d", __LINE__, t, count, n);
        enc_send_status(port, 0x1F, ENC_SW_TYPE);
        break;
    }
}

}  // namespace

int enc_session_alloc(enc_port* port)
{
    if (!port->session) {
        port->session = new (std::nothrow) enc_session;
        if (!port->session) {
            logmsg(3, "%d: Memory err, close", __LINE__);
            if (port->close_hook) port->close_hook(port);
            return -1;
        }
    } else {
        // The timer has to be cancelled while its contents are intact, because clear_session
        // zeroes it.
        enc_timer_cancel(&port->session->timer);
    }
    clear_session(port->session);
    return 0;
}

// The timer's argument is the session, so it is cancelled before the delete. Setting the pointer
// to null makes a repeated call harmless.
int enc_session_free(enc_port* port)
{
    if (port->session) {
        enc_timer_cancel(&port->session->timer);
        delete port->session;
        port->session = nullptr;
    }
    return 0;
}

int enc_session_keep(enc_port*) { return 0; }

// Call this after enc_session_alloc, which would clear stranger again. The port must be a link of
// enc_up, because enc_mng_timeout casts it back to enc_link and drops it there.
void enc_session_accepted(enc_port* port)
{
    enc_session* s = port->session;
    if (!s) return;
    s->stranger = port;
    enc_timer_arm(&s->timer, kIdleSeconds, 0, enc_mng_timeout, s);
}

// Handles both limits. A peer that never logged in loses its connection; a logged-in one only
// falls back to ENC_ST_IDLE and keeps its connection.
void enc_mng_timeout(void* arg)
{
    auto* s = static_cast<enc_session*>(arg);
    if (s && s->stranger) {
        // Never logged in within the limit: the slot goes to the next peer.
        logmsg(4, "Login time out");
        enc_link_drop(&enc_up, static_cast<enc_link*>(s->stranger));  // frees s
        return;
    }
    if (!s || s->state == ENC_ST_IDLE) return;
    logmsg(4, "Manage time out");
    s->state = ENC_ST_IDLE;
    enc_status_file();
}

// Handles one tool frame at rx->read. A negative result means no frame was taken; 0 means one was,
// even if it was refused. In mode 2 this function restarts the idle timer and consumes the frame,
// while in mode 1 enc_sta_rx does both.
int enc_mng_rx(enc_side*, enc_port* port, enc_buf* rx, int mode)
{
    enc_session* s = port->session;
    if (!s) {
        logmsg(3, "%d: pri err", __LINE__);
        return -1;
    }
    // Static and shared by all ports, so the contents hold only until the next frame is parsed,
    // and calls must not overlap.
    static uint8_t in[kItemMax];
    enc_item it = {in, 0, kItemMax};
    int count = 1, type = -1;
    const int r = enc_pkt_parse(port, s, &type, rx, nullptr, &it, &count);
    if (r < 0) return r;  // no frame: nothing changed
    if (r == 0) {
        logmsg(6, "In status %d type 0x%02x", s->state, type);
        if (s->state >= ENC_ST_R1 && s->state <= ENC_ST_DATA) {
            logmsg(6, "change obj to meg tool");
            s->state = ENC_ST_IDLE;
        }
        // Login gate: idle lets through only 0x30, a verified certificate only 0x32, and a
        // completed login every type. A refused type gets a status and leaves the state alone.
        bool go = false;
        if (s->state == ENC_ST_IDLE) {
            // Certificate import and write-back need a tool that has logged
            // in; the local "cerrec" tool is the unauthenticated way to load
            // certificates.
            if (type == 0x30)
                go = true;
            else if (type == 0x46)
                enc_send_status(port, 0x47, ENC_SW_KEY_UPDATE_2);
            else
                enc_send_status(port, 0x1F, ENC_SW_TYPE);
        } else if (s->state == ENC_ST_TOOL_CERT) {
            if (type == 0x32)
                go = true;
            else
                enc_send_status(port, 0x1F, ENC_SW_TYPE);
        } else {
            go = true;
        }
        if (go) tool_dispatch(port, type, in, it.len, count);
    }
    enc_status_file();
    if (mode == 2) {
        if (s->state != ENC_ST_IDLE && !s->stranger) enc_timer_arm(&s->timer, kIdleSeconds, 0, enc_mng_timeout, s);
        // Comes last because the length is taken from the frame still at rx->read.
        rx->read += enc_pkt_length(rx);
    }
    return 0;
}

int enc_sta_rx(enc_side* side, enc_port* port, enc_buf* rx)
{
    enc_session* s = port->session;
    if (!s) {
        logmsg(3, "%d: pri err", __LINE__);
        if (port->close_hook) port->close_hook(port);
        return -1;
    }
    while (rx->read < rx->write) {
        int result;
        // The top two bits of the sixth byte tell the sender: 0x41 >> 6 is 1, a tool, while 0x85
        // >> 6 is 2 and goes to the station path. With fewer than six bytes the station parser
        // gets them.
        const bool tool = rx->write - rx->read >= 6 && (rx->data[rx->read + 5] >> 6) == 1;
        if (tool) {
            result = enc_mng_rx(side, port, rx, 1);
        } else {
            s->frame.read = 0;
            s->frame.write = 0;
            static uint8_t in[kItemMax];
            enc_item it = {in, 0, kItemMax};
            // Points the parser's IEC output at the session's frame buffer, from where
            // station_machine can forward it without another copy.
            enc_iec_ref ref = {s->frame.data.data(), 0};
            int count = 1, type = -1;
            result = enc_pkt_parse(port, s, &type, rx, &ref, &it, &count);
            if (result != 0) {
                logmsg(3, "%d: ret %d", __LINE__, result);
            } else {
                logmsg(6, "In status %d type 0x%02x", s->state, type);
                result = station_machine(port, type, in, it.len, ref.len);
            }
        }
        if (result >= 0) enc_status_file();  // bytes that are no frame change nothing
        // Steps one byte at a time until a frame can be recognised again.
        if (result == -1) {
            rx->read += 1;
            continue;
        }
        // -2 means the frame needs more bytes. They stay in rx for the next call unless waiting
        // cannot help.
        if (result == -2) {
            // A frame that cannot complete in a full buffer is no frame, nor
            // are bytes without the frame's mark.
            if ((rx->read == 0 && rx->write == rx->capacity) || rx->data[rx->read] != 0xEB) {
                rx->read += 1;
                continue;
            }
            break;
        }
        // A peer still on its login limit is left out, so sending frames without logging in does
        // not buy it more time.
        if (s->state != ENC_ST_IDLE && !s->stranger) enc_timer_arm(&s->timer, kIdleSeconds, 0, enc_mng_timeout, s);
        rx->read += enc_pkt_length(rx);
        if (rx->read >= rx->write) {
            rx->read = rx->write = 0;
            break;
        }
        logmsg(6, "re packet");
    }
    return 0;
}

// The terminal line carries both secure tool frames and plain IEC frames, so each position is
// tried as a secure frame first and as IEC second.
int enc_dev_rx(enc_side* side, enc_port* port, enc_buf* rx)
{
    while (rx->read < rx->write) {
        const int r = enc_mng_rx(side, port, rx, 2);
        if (r == 0) continue;
        // With unread data from offset 0 to the capacity no further byte fits, so waiting would
        // stall the line; one byte is skipped instead.
        const bool full = rx->read == 0 && rx->write == rx->capacity;
        // Fewer than a head's bytes start a secure frame only with its mark.
        const bool secure_head = rx->data[rx->read] == 0xEB;
        if (r == -2 && secure_head && !full) break;  // a secure frame still arriving
        // Looked up afresh on each pass, since the station can change between frames. With no
        // station in data flow d is -1, and the terminal's bytes are discarded one by one.
        enc_session* sta = station_session();
        // A result of 0 or more leaves rx->read alone here, so the loop relies on enc_dev_to_sta
        // to consume the frame it took.
        const int d = sta && !(r == -2 && secure_head) ? enc_dev_to_sta(sta, rx) : -1;
        if (d == -2 && !full) break;  // an IEC frame still arriving
        if (d < 0) rx->read += 1;
    }
    // The test for a full buffer needs the read offset at 0, so the unfinished rest is compacted
    // before more bytes arrive.
    enc_buf_compact(rx);
    return 0;
}
