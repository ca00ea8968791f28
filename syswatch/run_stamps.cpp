// Folders are read through the 64-bit directory interface: 32-bit readdir
// fails on the large offsets some file systems give.
#define _FILE_OFFSET_BITS 64
#include "run_stamps.h"

#include "common/platform/paths.h"
#include "common/platform/procfs.h"
#include "common/platform/rc.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

int check_run_stamps(int run_timeout_min)
{
    if (run_timeout_min <= 0) return 0;
    const std::string dir = router_path("/tmp/runtm");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    const long long limit = static_cast<long long>(run_timeout_min) * 60;
    int rebooted = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        FILE* f = std::fopen((dir + "/" + e->d_name).c_str(), "re");
        if (!f) continue;
        long long stamp = 0;
        int got = std::fscanf(f, "%lld", &stamp);
        std::fclose(f);
        if (got != 1) continue;
        long up = proc_uptime_seconds();
        if (up < 0 || up - stamp < limit) continue;
        char reason[320];
        std::snprintf(reason, sizeof reason, "Reboot: %s process run timeout", e->d_name);
        reboot_request(reason);
        rebooted = 1;
        break;
    }
    ::closedir(d);
    return rebooted;
}
