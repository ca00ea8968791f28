// portbridge: the serial-to-network bridge daemon; under the name ttypanel
// the console web tunnel.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "core/instance.h"

// Started with standard descriptors closed, the first socket would be 0,
// which the run set-up takes for a failed open.
static void keep_standard_fds()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) return;
}

int main(int /*argc*/, char** argv)
{
    keep_standard_fds();
    if (argv[0] && std::strstr(argv[0], "ttypanel")) {
        return ttypanel_main() == 0 ? 0 : 1;
    }
    if (!nvram_invmatch("dtu_mode", "0")) {
        logmsg(6, "switch off serial app");
        std::exit(0);
    }
    return run_retry("dtu_mode", 20, 3, "DTU try %d/%d", "Reboot: DTU Max try", dtu_main);
}
