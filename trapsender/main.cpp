// trapsender: while snmp_trap_enable is "1", one SNMPv2c notification to the
// trap manager every snmp_trap_interval seconds, the first at once.  Runs in
// the foreground; its messages go to standard error.
#include "snmp_trap.h"
#include "trap_params.h"

#include "common/platform/nvram.h"
#include "common/platform/sleep.h"
#include "common/platform/settings.h"

int main()
{
    if (!nvram_match("snmp_trap_enable", "1")) return 0;
    int interval = nvram_int("snmp_trap_interval");
    if (interval <= 0) return 0;
    trap_params params;
    for (;;) {
        trap_params_fill(&params);
        sendsnmptrap(&params);
        router_sleep(static_cast<unsigned>(interval));
    }
}
