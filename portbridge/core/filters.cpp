// The ordered chain of receive filters run on each complete serial chunk.
#include "core/filters.h"

#include "core/instance.h"
#include "gnss/forward.h"

namespace {
// What the services registered when the program started: every new
// instance record begins its chain with them.
dtu_rx_filter* registered()
{
    static dtu_rx_filter slots[DTU_FILTER_SLOTS] = {};
    return slots;
}
}  // namespace

void dtu_filter_register(dtu_filter_slot slot, dtu_rx_filter fn)
{
    if (slot < 0 || slot >= DTU_FILTER_SLOTS) return;
    registered()[slot] = fn;
    dtu_self().filters[slot] = fn;
}

void dtu_filter_defaults(dtu_rx_filter* chain)
{
    for (int i = 0; i < DTU_FILTER_SLOTS; i++) chain[i] = registered()[i];
}

int dtu_filter_chunk(int fd, dtu_link* link, uint8_t* data, int len)
{
    const dtu_instance& in = dtu_self();
    if (len <= 0) return 0;
    if (in.cfg.fwd_gga && dtu_forward_gga(data, len)) return 0;

    const bool enabled[DTU_FILTER_SLOTS] = {true, in.cfg.config_velkangps != 0, in.cfg.gps_dtu_101 != 0};
    for (int i = 0; i < DTU_FILTER_SLOTS; i++) {
        if (!enabled[i] || !in.filters[i]) continue;
        int left = in.filters[i](fd, link, data, len);
        // A filter only ever cuts frames out of the chunk.
        if (left < 0 || left > len) left = len;
        len = left;
        if (len == 0) return 0;
    }

    if (in.cfg.fwd_rtcm && dtu_forward_rtcm(data, len)) return 0;
    return len;
}
