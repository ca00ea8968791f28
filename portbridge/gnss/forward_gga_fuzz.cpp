// A serial chunk through the GGA scan and the forwarder.  No GNSS service
// listens, so a found sentence costs a failed connect, not the 2 s wait.
#include "gnss/forward.h"
#include "gnss/gga.h"

#include "common/platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        static char root[] = "/tmp/ggafuzzXXXXXX";
        return rtest::fuzz_private_root(root);
    }();
    (void)once;
    const int len = size > 4096 ? 4096 : static_cast<int>(size);
    int start = -1;
    const int n = gga_find_last(data, len, &start);
    if (n > 0) {
        // The sentence lies inside the chunk and looks like one.
        if (start < 0 || start + n > len || data[start] != '$' || data[start + n - 3] != '*') std::abort();
    }
    if (dtu_forward_gga(data, len) != (n > 0 ? 1 : 0)) std::abort();
    return 0;
}
