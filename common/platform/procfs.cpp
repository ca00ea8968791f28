/*
 * Reads uptime and free memory from /proc, resolving the path anew on each call, so a file placed
 * under the private root takes effect at once.
 */
#include "common/platform/procfs.h"

#include "common/platform/paths.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

std::string proc_path(std::string_view abs_path)
{
    if (router_private_root()) {
        std::string p = router_path(abs_path);
        struct stat st;
        // Checked file by file: a root may replace uptime while meminfo still comes from the
        // kernel.
        if (::stat(p.c_str(), &st) == 0) return p;
    }
    return std::string(abs_path);
}

long proc_uptime_seconds()
{
    FILE* f = std::fopen(proc_path("/proc/uptime").c_str(), "re");
    if (!f) return -1;
    long secs = -1;
    if (std::fscanf(f, "%ld", &secs) != 1 || secs < 0) secs = -1;
    std::fclose(f);
    return secs;
}

unsigned long proc_memfree_kb()
{
    FILE* f = std::fopen(proc_path("/proc/meminfo").c_str(), "re");
    if (!f) return 0;
    unsigned long kb = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (!std::strstr(line, "MemFree:")) continue;
        // %*s skips the label, so "MemFree:     499 kB" gives 499.
        if (std::sscanf(line, "%*s %lu", &kb) != 1) kb = 0;
        break;
    }
    std::fclose(f);
    return kb;
}
