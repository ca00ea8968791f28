/*
 * Reads the action number and its start from the state file and returns the age in whole seconds,
 * by uptime if the start is there, else by wall clock.
 */
#include "common/platform/action_time.h"

#include "common/platform/paths.h"
#include "common/platform/procfs.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

extern "C" int check_action_time(void)
{
    const std::string path = router_path("/tmp/.rc_action");
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return 0;
    long action = 0, start = -1;
    int got = std::fscanf(f, "%ld %ld", &action, &start);
    std::fclose(f);
    if (got < 1 || action == 0) return 0;
    long age = 0;
    if (got == 2 && start >= 0) {
        long up = proc_uptime_seconds();
        // A start of 500 with an uptime of 20 gives 0, not -480.
        age = up >= start ? up - start : 0;
    } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return 0;
        long long d = static_cast<long long>(std::time(nullptr)) - st.st_mtime;
        age = d > 0 ? static_cast<long>(d) : 0;
    }
    // Caps the age where long is wider than int.
    return age > 0x7fffffffL ? 0x7fffffff : static_cast<int>(age);
}
