// A private root for a fuzz target: made once per process below /tmp (with
// its tmp/ folder), entered through ROUTER_ROOT and removed at exit, so no
// input can reach the host's settings, files or log.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/platform/paths.h"

namespace rtest {

// `pattern` ends in XXXXXX, e.g. "/tmp/cachefuzzXXXXXX"; it must live for the
// whole process (a static array).  False when the root cannot be made.
inline bool fuzz_private_root(char* pattern)
{
    if (!mkdtemp(pattern)) return false;
    static char* made = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    ::mkdir((std::string(pattern) + "/tmp").c_str(), 0755);
    ::setenv("ROUTER_ROOT", pattern, 1);
    router_root_reset_for_tests();
    return true;
}

}  // namespace rtest
