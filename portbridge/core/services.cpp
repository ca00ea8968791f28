// portbridge's host table for the configuration services (TAG protocol,
// IEC-101 parameters, GPS-101) and their places in the receive filter chain.
#include "common/platform/log.h"
#include "core/filters.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "core/uart101net.h"
#include "services/cfg_protocol.h"
#include "services/cfg_tags.h"
#include "services/gps101.h"
#include "services/param_service.h"
#include "services/param_table.h"

namespace {

int serial_sink(int, void* link, const uint8_t* data, int len)
{
    return dtu_serial_send(nullptr, static_cast<dtu_link*>(link), data, len);
}

int net_sink(void* link, const uint8_t* data, int len)
{
    return dtu_net_send(static_cast<dtu_link*>(link), data, len);
}

int link_state()
{
    if (!dtu_wan_up()) return 2;
    return dtu_any_link_up() ? 4 : 3;
}

bool dump() { return dtu_self().showpkt != 0; }

// The UART101NET thread's view: the loop's links and run settings are the
// loop's, so it reads the link count the loop publishes and the dump switch
// the loop copies at every start call.
int net_link_state()
{
    if (!dtu_wan_up()) return 2;
    return dtu_self().links_up.load(std::memory_order_relaxed) ? 4 : 3;
}

bool net_dump() { return uart101net_dump.load(std::memory_order_relaxed); }

const svc_host kHost = {
    serial_sink, net_sink, link_state, dump,
    cfg_tag_table, CFG_TAG_ROWS, param_table, PARAM_ROWS,
    true, false, true,
    nullptr, nullptr, nullptr, nullptr,
    0, 0,
};

}  // namespace

const svc_host uart101net_host = {
    nullptr, net_sink, net_link_state, net_dump,
    cfg_tag_table, CFG_TAG_ROWS, param_table, PARAM_ROWS,
    true, false, true,
    nullptr, nullptr, nullptr, nullptr,
    0, 0,
};

namespace {

int cfg_filter(int fd, dtu_link* link, uint8_t* data, int len)
{
    return CustOnUartRx(&kHost, fd, link, data, len);
}

int iec101_filter(int fd, dtu_link* link, uint8_t* data, int len)
{
    return CustOnUart101Rx_velkan(&kHost, fd, link, data, len, 1);
}

int gps101_filter(int fd, dtu_link* link, uint8_t* data, int len)
{
    return GpsOnUartRx(&kHost, fd, link, data, len, 1, 0x68);
}

// The filters take their slots when the program starts.
struct register_filters {
    register_filters()
    {
        dtu_filter_register(DTU_FILTER_CFG, cfg_filter);
        dtu_filter_register(DTU_FILTER_IEC101, iec101_filter);
        dtu_filter_register(DTU_FILTER_GPS101, gps101_filter);
    }
} const registered;

}  // namespace
