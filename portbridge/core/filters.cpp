// The ordered chain of receive filters run on each complete serial chunk.
#include "core/filters.h"

#include "core/instance.h"
#include "gnss/forward.h"

namespace {
dtu_rx_filter service_filters[DTU_FILTER_SLOTS];
}

void dtu_filter_register(dtu_filter_slot slot, dtu_rx_filter fn)
{
    if (slot >= 0 && slot < DTU_FILTER_SLOTS) service_filters[slot] = fn;
}

int dtu_filter_chunk(int fd, dtu_link* link, uint8_t* data, int len)
{
    if (len <= 0) return 0;
    if (dtu_cfg.fwd_gga && dtu_forward_gga(data, len)) return 0;

    const bool enabled[DTU_FILTER_SLOTS] = {true, dtu_cfg.config_velkangps != 0, dtu_cfg.gps_dtu_101 != 0};
    for (int i = 0; i < DTU_FILTER_SLOTS; i++) {
        if (!enabled[i] || !service_filters[i]) continue;
        int left = service_filters[i](fd, link, data, len);
        // A filter only ever cuts frames out of the chunk.
        if (left < 0 || left > len) left = len;
        len = left;
        if (len == 0) return 0;
    }

    if (dtu_cfg.fwd_rtcm && dtu_forward_rtcm(data, len)) return 0;
    return len;
}
