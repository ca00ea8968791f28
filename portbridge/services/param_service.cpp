#include "services/param_service.h"

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/rc.h"
#include "services/svc_convert.h"

#include <cstring>
#include <ctime>

namespace {

// Frame offsets.
enum {
    OFF_CTRL = 4, OFF_ADDR = 5, OFF_TI = 7, OFF_VSQ = 8, OFF_COT = 9, OFF_CA = 11, OFF_PI = 15, OFF_ITEMS = 16,
    MIN_L = 11,  // control up to the two bytes after the common address
};
enum : uint8_t { TI_READ = 202, TI_WRITE = 203, PI_MORE = 0x01, PI_CANCEL = 0x40, PI_SET_PRE = 0x80 };
constexpr int kConfirmRoom = 234;


param_session& session_of(const svc_host* host) { return host->session ? *host->session : param_session_default(); }

void now_of(const svc_host* host, timeval* tv)
{
    if (host->now) host->now(tv);
    else clock_now(tv);
}

void pause_ms(const svc_host* host, int ms)
{
    if (host->sleep_ms) {
        host->sleep_ms(ms);
        return;
    }
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

const tag_entry* find_row(const svc_host* host, uint16_t tag)
{
    for (int i = 0; i < host->param_rows; ++i)
        if (host->param_table[i].tag == tag) return &host->param_table[i];
    return nullptr;
}

void stage_expire(param_session& s, int flag)
{
    if (flag) {
        param_stage_reset(&s.staging);
        s.last = timeval{};
        s.mask = PARAM_MASK_IDLE;
    } else if (s.staging.rd >= s.staging.wr) {
        param_stage_reset(&s.staging);
    }
}

int command_of(const uint8_t* f)
{
    uint8_t ti = f[OFF_TI];
    uint8_t vsq = f[OFF_VSQ] & 0x7F;
    uint16_t cot = get_le16(f + OFF_COT);
    if (ti == TI_READ) {
        if (cot == 6) return vsq ? PARAM_GET_SINGLE : PARAM_GET_ALL;
        logmsg(3, "asdu cot %x, but %x", 6, cot);
        return PARAM_NONE;
    }
    if (ti == TI_WRITE) {
        if (cot == 6) return vsq ? PARAM_SET_PRE : PARAM_CONFIRM;
        if (cot == 8) return PARAM_CANCEL;
        logmsg(3, "asdu cot %x|%x, but %x", 6, 8, cot);
        return PARAM_NONE;
    }
    logmsg(3, "asdu->ti %x|%x, but %x", TI_READ, TI_WRITE, ti);
    return PARAM_NONE;
}

// One reply frame being built at the start of a zeroed stage.
struct reply_frame {
    uint8_t* f;
    int items = 0;     // item bytes
    int count = 0;     // VSQ
    uint32_t room = PARAM_ROOM;  // unsigned: an echoed set-pre item may overdraw it

    uint8_t* value_at() { return f + OFF_ITEMS + items + 4; }
    void add(uint16_t tag, uint8_t type, int len)
    {
        uint8_t* p = f + OFF_ITEMS + items;
        put_le16(p, tag);
        p[2] = type;
        p[3] = static_cast<uint8_t>(len);
        items += len + 4;
        room -= static_cast<uint32_t>(len + 4);
        ++count;
    }
};

// Builds one reply frame of the command into the stage; the start of the
// next frame when this one has the more bit, else -1.
int build_reply(const svc_host* host, param_session& s, const uint8_t* req, int cmd, int start, param_stage* stage)
{
    reply_frame r{stage->buf + stage->wr};
    uint8_t* f = r.f;
    int L = req[1];
    uint16_t cot = 7;
    uint8_t pi = 0;
    int next = -1;

    switch (cmd) {
    case PARAM_GET_ALL:
        logmsg(6, "cfg get all");
        for (int i = start; i < host->param_rows; ++i) {
            const tag_entry& row = host->param_table[i];
            if (r.room < static_cast<uint32_t>(row.nominal) + 4) {
                logmsg(6, "Tag[%04X] Continue", row.tag);
                next = i;
                break;
            }
            uint16_t out_len = static_cast<uint16_t>(r.room - 4);
            int rc = row.handler(host, 0, nullptr, &out_len, r.value_at(), 0);
            if (rc < 0 || out_len > r.room - 4) {
                logmsg(6, "TAG[%04X] ERR", row.tag);
                continue;
            }
            r.add(row.tag, row.type, out_len);
        }
        break;
    case PARAM_GET_SINGLE: {
        logmsg(6, "cfg get single");
        int area = L - 11;  // tags from offset 15; an odd last byte is not a tag
        for (int at = start; at + 2 <= area; at += 2) {
            uint16_t tag = get_le16(req + 15 + at);
            logmsg(6, "TAGADDR %04X", tag);
            const tag_entry* row = find_row(host, tag);
            if (!row) {
                logmsg(6, "TAG NONE");
                continue;
            }
            if (r.room < static_cast<uint32_t>(row->nominal) + 4) {
                logmsg(6, "Tag[%04X] Continue", tag);
                next = at;
                break;
            }
            uint16_t out_len = static_cast<uint16_t>(r.room - 4);
            int rc = row->handler(host, 0, nullptr, &out_len, r.value_at(), 0);
            if (rc < 0 || out_len > r.room - 4) {
                logmsg(6, "TAG ERR");
                continue;
            }
            r.add(tag, row->type, out_len);
        }
        if (next < 0) logmsg(6, "Tag Search Finish");
        break;
    }
    case PARAM_SET_PRE: {
        logmsg(6, "cfg set pre");
        pi = PI_SET_PRE;
        int area = L > 12 ? L - 12 : 0;
        const uint8_t* items = req + OFF_ITEMS;
        int at = start;
        for (;;) {
            int rest = area - at;
            if (rest < 4 || rest < 4 + items[at + 3]) {
                logmsg(6, "Tag Search Finish");
                break;
            }
            int size = 4 + items[at + 3];
            if (s.staging.wr + size > s.staging.size) {
                logmsg(6, "cfg overflow");
                break;
            }
            uint16_t tag = get_le16(items + at);
            logmsg(6, "TAGADDR %04X", tag);
            const tag_entry* row = find_row(host, tag);
            if (!row) {
                logmsg(6, "TAG NONE");
                at += size;
                continue;
            }
            if (r.room < static_cast<uint32_t>(row->nominal) + 4) {
                logmsg(6, "Tag[%04X] Continue", tag);
                next = at;
                break;
            }
            std::memcpy(s.staging.buf + s.staging.wr, items + at, static_cast<size_t>(size));
            s.staging.wr += size;
            std::memcpy(f + OFF_ITEMS + r.items, items + at, static_cast<size_t>(size));
            r.items += size;
            r.room -= static_cast<uint32_t>(size);
            ++r.count;
            at += size;
        }
        break;
    }
    case PARAM_CANCEL:
        logmsg(6, "cfg cancel");
        cot = 9;
        pi = PI_CANCEL;
        param_stage_reset(&s.staging);
        break;
    case PARAM_CONFIRM: {
        logmsg(6, "cfg confirm");
        param_stage& st = s.staging;
        while (st.rd + 4 <= st.wr) {
            const uint8_t* it = st.buf + st.rd;
            int len = it[3];
            st.rd += 4 + len;
            uint16_t tag = get_le16(it);
            logmsg(6, "TAGADDR %04X", tag);
            const tag_entry* row = find_row(host, tag);
            if (!row) {
                logmsg(6, "TAG NONE");
                continue;
            }
            uint16_t out_len = kConfirmRoom;
            if (row->handler(host, static_cast<uint16_t>(len), it + 4, &out_len, f + OFF_ITEMS, 1) < 0)
                logmsg(6, "TAG ERR");
        }
        std::memset(f + OFF_ITEMS, 0, kConfirmRoom);  // the handlers' answers are not sent
        logmsg(6, "Cfg Set Finish");
        param_stage_reset(&st);
        break;
    }
    default:
        break;
    }

    if (next >= 0) pi |= PI_MORE;
    int rl = 12 + r.items;
    f[0] = f[3] = 0x88;
    f[1] = f[2] = static_cast<uint8_t>(rl);
    f[OFF_CTRL] = 0xD3;
    std::memcpy(f + OFF_ADDR, req + OFF_ADDR, 2);
    f[OFF_TI] = req[OFF_TI];
    f[OFF_VSQ] = static_cast<uint8_t>(r.count & 0x7F);
    put_le16(f + OFF_COT, cot);
    std::memcpy(f + OFF_CA, req + OFF_CA, 4);
    f[OFF_PI] = pi;
    f[4 + rl] = param_checksum(f + 4, rl);
    f[5 + rl] = 0x16;
    stage->wr += rl + 6;
    logmsg(6, "Cfg cnt = %d, total write = %d", r.count, rl + 6);
    return next;
}

// What one answered frame leaves to do once the session is let go.
struct answer {
    int cmd = PARAM_NONE;
    int next = -1;       // start of the frame still to build, -1 when all are built
    bool reboot = false;
};

// Frames of one answer built while the session is held: as many as the
// stage holds whole.  A set pre (at most two frames) is always built in
// one go, so its staging is never seen half done; the later frames of a
// long get only read settings.
void build_frames(const svc_host* host, param_session& s, const uint8_t* req, answer* a, param_stage* reply)
{
    do {
        a->next = build_reply(host, s, req, a->cmd, a->next < 0 ? 0 : a->next, reply);
    } while (a->next >= 0 && reply->wr + PARAM_FRAME_MAX <= reply->size);
}

// The session step of one whole, well-formed frame, run under the session
// lock: the lapse, the command check and the frames that fit the stage.
// 0 answered (frames in reply), -1 refused (the frame stays in the data).
int take_frame(const svc_host* host, param_session& s, const uint8_t* req, answer* a, param_stage* reply)
{
    std::lock_guard<std::mutex> hold(s.lock);
    timeval now;
    now_of(host, &now);
    if (s.staging.size != PARAM_STAGE_SIZE) param_stage_reset(&s.staging);  // first use
    if (tv_is_zero(s.last) || tv_diff_ms(now, s.last) > PARAM_LAPSE_MS) stage_expire(s, 1);
    else stage_expire(s, 0);

    int cmd = command_of(req);
    if (cmd < 0 || !(s.mask & (1u << cmd))) {
        logmsg(3, "wait cmd %d, but %d", s.mask, cmd);
        return -1;
    }
    s.mask = cmd == PARAM_SET_PRE ? PARAM_MASK_STAGED : PARAM_MASK_IDLE;
    a->cmd = cmd;
    build_frames(host, s, req, a, reply);
    if (cmd == PARAM_CONFIRM) s.confirmed = 1;
    a->reboot = s.confirmed != 0;
    return 0;
}

// Sends the built frames one by one, each followed by the pause, with the
// session let go: the pauses hold the calling thread only.
void send_frames(const svc_host* host, param_stage* reply, int fd, void* link, int mode)
{
    while (reply->rd < reply->wr) {
        const uint8_t* f = reply->buf + reply->rd;
        const int size = f[1] + 6;
        if (mode == 1) {
            if (host->serial_send) host->serial_send(fd, link, f, size);
        } else if (host->net_send) {
            host->net_send(link, f, size);
        }
        reply->rd += size;
        pause_ms(host, PARAM_PACING_MS);
    }
    param_stage_reset(reply);
}

// 0 answered, -1 refused (the frame stays in the data).
int handle_asdu(const svc_host* host, param_session& s, const uint8_t* req, int fd, void* link, int mode)
{
    param_stage reply;
    param_stage_reset(&reply);
    answer a;
    if (take_frame(host, s, req, &a, &reply) < 0) return -1;
    send_frames(host, &reply, fd, link, mode);
    while (a.next >= 0) {
        {
            std::lock_guard<std::mutex> hold(s.lock);
            build_frames(host, s, req, &a, &reply);
        }
        send_frames(host, &reply, fd, link, mode);
    }
    if (a.reboot) reboot_request("Uart101 reboot");
    std::lock_guard<std::mutex> hold(s.lock);
    now_of(host, &s.last);
    return 0;
}

}  // namespace

param_session& param_session_default()
{
    static param_session session;
    return session;
}

void param_stage_reset(param_stage* stage)
{
    std::memset(stage->buf, 0, sizeof stage->buf);
    stage->size = PARAM_STAGE_SIZE;
    stage->rd = 0;
    stage->wr = 0;
}

uint8_t param_checksum(const uint8_t* data, int count)
{
    uint8_t sum = 0;
    for (int i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

int CustOnUart101Rx_velkan(const svc_host* host, int fd, void* link, uint8_t* data, int len, int mode)
{
    if (!data || len <= 0) return len < 0 ? 0 : len;
    // The session is touched only for a whole, well-formed frame: a chunk
    // without one takes no lock (the serial path runs every chunk through
    // here).  The lapse is judged when a frame arrives, which answers every
    // frame as a check at each call would.
    param_session& s = session_of(host);

    int p = 0;
    int n = len;
    while (n - p >= 6) {
        uint8_t* f = data + p;
        if (f[0] != 0x88 || f[3] != 0x88 || f[1] != f[2]) {
            logmsg(7, "%s, %d start character err\r\n", "CustOnUart101Rx_velkan", 1957);
            ++p;
            continue;
        }
        int L = f[1];
        int size = L + 6;
        if (size > n - p) {
            logmsg(6, "packet err");
            break;
        }
        uint8_t sum = param_checksum(f + 4, L);
        if (f[5 + L] != 0x16 || f[4 + L] != sum) {
            logmsg(6, "end char %02x, want %02x but %02x", f[5 + L], sum, f[4 + L]);
            p += size;
            continue;
        }
        // Too short for the fixed fields of the ASDU: ordinary data.
        if (L < MIN_L || handle_asdu(host, s, f, fd, link, mode) < 0) {
            p += size;
            continue;
        }
        std::memmove(f, f + size, static_cast<size_t>(n - p - size));
        n -= size;
    }
    return n;
}
