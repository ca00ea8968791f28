// gnssd: the GNSS daemon (receiver, position reports, NTRIP client and
// source, the local position service /tmp/dodtu).
#include "gnssd/loop.h"

#include "common/platform/log.h"
#include "common/platform/daemon.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

gnss_daemon g_daemon;  // the one instance record

}  // namespace

int main()
{
    // Started with standard descriptors closed, a socket could become 0.
    for (int fd = 0; fd <= 2; fd++)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) break;
    daemon_start();
    log_open("RIDE");
    daemon_ignore_signals();
    return gnss_run(&g_daemon);
}
