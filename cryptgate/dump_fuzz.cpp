// The frame dumps on whatever bytes arrive: received bytes, a deciphered
// payload, a chip command frame.
#include "cryptgate/dump.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/fuzz_root.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/cgdumpfuzzXXXXXX";
    static bool ready = [] {
        if (!rtest::fuzz_private_root(root)) return false;
        nvram_set("syslog_pri_ur", "0");  // the dumps run, the log stays small
        log_open("ENC");
        return true;
    }();
    if (!ready || size > 4096) return 0;
    const int n = static_cast<int>(size);
    enc_dump_link(data, n);
    enc_dump_payload(data, n);
    enc_dump_chip_cmd(data, n);
    return 0;
}
