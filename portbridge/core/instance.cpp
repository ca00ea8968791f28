// The instance record of the process and its per-instance names.
#include "core/instance.h"

#include <cstdlib>
#include <new>

#include "common/platform/clock.h"
#include "protocols/mbgw.h"

struct timeval dtu_now;

const struct timeval& dtu_time_now()
{
    clock_now(&dtu_now);
    return dtu_now;
}

dtu_instance::~dtu_instance()
{
    std::free(cache.base);
    cache.base = nullptr;
    for (dtu_link& l : links) dtu_net_release(&l);
    mbgw_queue_free(*this);
}

namespace {
// Made once and never destroyed: a thread still running when the process
// exits never meets a destroyed record.
dtu_instance* process_instance()
{
    static dtu_instance* in = new dtu_instance;
    return in;
}
}  // namespace

dtu_instance& dtu_self() { return *process_instance(); }

void dtu_instance_renew()
{
    dtu_instance* in = process_instance();
    in->~dtu_instance();
    new (in) dtu_instance;
}

const char* dtu_status_path() { return dtu_self().inst == 2 ? "/tmp/.dtu_st1" : "/tmp/.dtu_st"; }
const char* dtu_pkt_path() { return dtu_self().inst == 2 ? "/tmp/.dtupkg2" : "/tmp/.dtupkg1"; }
const char* dtu_servport_key() { return dtu_self().inst == 2 ? "dtu_servport1" : "dtu_servport"; }
const char* dtu_servmode_key() { return dtu_self().inst == 2 ? "dtu_servmode1" : "dtu_servmode"; }
