/*
 * Records the kick, then writes the uptime to the watched file, with a negative reading written as
 * 0.
 */
#include "common/platform/watchdog.h"

#include "common/platform/buf_file.h"
#include "common/platform/paths.h"
#include "common/platform/procfs.h"

#include <string>

extern "C" void usr_wdg(void)
{
    router_record_command("usr_wdg");
    long up = proc_uptime_seconds();
    buf_to_file(router_path("/tmp/.usr_wdg").c_str(), (std::to_string(up < 0 ? 0 : up) + "\n").c_str());
}
