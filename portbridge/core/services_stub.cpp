// Placeholders until the management services (UART101NET server, console
// web tunnel) land; their own file replaces this one.
#include "common/platform/log.h"
#include "core/instance.h"

int ttypanel_main()
{
    logmsg(3, "ttypanel not available");
    return -1;
}

int uart101net_start() { return 0; }
