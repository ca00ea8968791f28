#include "upgrade.h"

#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/sleep.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
constexpr unsigned kGraceSeconds = 30;
}

int checkupgrade()
{
    const std::string image = router_path("/tmp/firmware.bin");
    FILE* f = std::fopen(image.c_str(), "re");
    if (!f) return 0;
    std::fclose(f);

    // No further cron runs while the image is written.
    ::unlink(router_path("/tmp/cron.d/syswatch").c_str());
    std::fprintf(stderr, "found firmware upgrade, flashing now, but we will wait for another 30 seconds\n");
    router_sleep(kGraceSeconds);
    const char* const write_argv[] = {"write", image.c_str(), "linux", nullptr};
    int rc = _eval(write_argv);
    if (rc != 0) {
        // A failed write is no reason to restart into a half-written image.
        std::fprintf(stderr, "flashing failed (%d), not rebooting\n", rc);
        logmsg(3, "firmware flashing failed (%d)", rc);
        return 1;
    }
    std::fprintf(stderr, "done. rebooting now\n");
    const char* const init_argv[] = {"killall", "-3", "init", nullptr};
    _eval(init_argv);
    return 1;
}
