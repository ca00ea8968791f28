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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

namespace {

// A stamp is a regular file: anything else (a FIFO would block the open and
// every later cron run with it) is passed over.
bool read_stamp(const std::string& path, long long* stamp)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        ::close(fd);
        return false;
    }
    int got = std::fscanf(f, "%lld", stamp);
    std::fclose(f);
    return got == 1;
}

}  // namespace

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
        long long stamp = 0;
        if (!read_stamp(dir + "/" + e->d_name, &stamp)) continue;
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
