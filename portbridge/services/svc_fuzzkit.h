// A private root for the services' fuzz targets, in memory where the
// machine has /dev/shm (every settings write is synced to its file).
#pragma once
#include <sys/stat.h>

#include "tests/support/fuzz_root.h"

namespace svcfuzz {

inline bool enter_root()
{
    static char shm[] = "/dev/shm/svcfuzzXXXXXX";
    static char tmp[] = "/tmp/svcfuzzXXXXXX";
    struct stat st;
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && rtest::fuzz_private_root(shm)) return true;
    return rtest::fuzz_private_root(tmp);
}

}  // namespace svcfuzz
