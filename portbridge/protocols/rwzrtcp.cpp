// RWZRTCP: ZRTCP with a network report.  On every registered tick the modem's
// network text is read; when it differs from the one last reported, the
// centre gets "NET:<text>,<N/S>:<latitude>,<E/W>:<longitude>" and the link
// waits a second before its heartbeat check.
#include "protocols/rwzrtcp.h"

#include <cstdio>
#include <cstring>

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"

namespace {

enum { MODEM_WORD_NET_TEXT = 18 };

// The value of a volatile position key, or the default when it is empty.
const char* position_or(const char* key, const char* fallback)
{
    return nvtmp_invmatch(key, "") ? nvtmp_safe_get(key) : fallback;
}

// Returns true when a report went out (or was tried: a failed send is not
// retried, the new text counts as reported).
bool network_report(dtu_link* link, RWZRTCP_priv* p)
{
    const char* key = nullptr;
    if (const char* const* words = at_wmstring(0)) key = words[MODEM_WORD_NET_TEXT];
    char text[RWZRTCP_NET_TEXT + 1] = {};
    if (key) std::snprintf(text, sizeof text, "%s", nvtmp_safe_get(key));
    if (std::strcmp(text, p->net_text) == 0) return false;
    std::memcpy(p->net_text, text, sizeof text);

    char msg[RWZRTCP_REPORT_MAX + 1];
    int n = rwzrtcp_format_report(text, msg, sizeof msg);
    dtu_net_send(link, reinterpret_cast<const uint8_t*>(msg), n);
    return true;
}

}  // namespace

int rwzrtcp_format_report(const char* net_text, char* out, size_t cap)
{
    int n = std::snprintf(out, cap, "NET:%-12.9s,%.1s:%.10s,%.1s:%.11s", net_text,
                          position_or("gpslatitudens", "N"), position_or("gpslatitude", "0000.00000"),
                          position_or("gpslotitudewe", "E"), position_or("gpslotitude", "00000.00000"));
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? n : static_cast<int>(cap) - 1;
}

void RWZRTCP_start(dtu_link* link) { zr_start<RWZRTCP_priv>(link); }

void RWZRTCP_stop(dtu_link* link) { priv_release(link); }

int RWZRTCP_heartbeat(void* ctx, dtu_link* link)
{
    RWZRTCP_priv* p = priv_get<RWZRTCP_priv>(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    if (p->state == ZR_STOPPED) return 0;

    int len = 0;
    if (p->state == ZR_UNREG) {
        zrtcp_build_reg(link, frame_buf);
        len = ZRTCP_REG_LEN;
        logmsg(6, "(%d)Reg\r\n", link->link_no);
    } else if (p->state == ZR_HEART_WAIT) {
        zrtcp_flush_held(ctx, link, p);
        if (p->paused) {
            if (tv_diff_ms(proto_now(), p->pause_from) < RWZRTCP_PAUSE_MS) return 1;
            p->paused = false;
        } else if (network_report(link, p)) {
            p->paused = true;
            p->pause_from = proto_now();
            return 1;
        }
        if (proto_heartbeat_due(link, p->last_send)) {
            frame_buf[0] = ZRTCP_HEART;
            len = 1;
            logmsg(7, "%s, %d (%d)Heart\r\n", __func__, __LINE__, link->link_no);
        }
    }
    if (len == 0) return 1;
    if (dtu_net_send(link, frame_buf, len) < 0) return 0;
    p->last_send = proto_now();
    if (p->state == ZR_UNREG) p->state = ZR_HEART_WAIT;
    return 1;
}

const dtu_proto_ops RWZRTCP_ops = {
    ZR_state, RWZRTCP_heartbeat, RWZRTCP_start, RWZRTCP_stop, ZRTCP_net_recv, nullptr, nullptr, ZRTCP_serial_recv,
};
