// The configuration file's text, as written by the configuration tool.
#include "cloudtunnel/module.h"

#include "tests/support/fuzz_root.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char pattern[] = "/tmp/ctconffuzzXXXXXX";
    static bool rooted = rtest::fuzz_private_root(pattern);
    if (!rooted || size > 200000)
        return 0;
    // The copy supplies the terminator the parser needs; an input with a zero byte is parsed only
    // up to that byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    RemoteAccessModuleInfo m;
    if (parseRemoteAccessConfig(text.c_str(), &m) == 0) {
        int n = 0;
        for (const ServiceInfo* s = m.services; s; s = s->next, ++n) {
            // These indexes are the last bytes of the buffers, which must still hold zero after
            // any copy.
            if (s->port < 0 || s->port > 65535 || s->name[31] || s->type[15] || s->ip[23])
                __builtin_trap();
        }
        if (n != m.service_count || n > RA_MAX_SERVICES || m.cloud_host[135] || m.device_secret[71])
            __builtin_trap();
    }
    // Needed after a failed parse too, since services are stored before the later members are
    // checked.
    freeServiceList(&m);
    return 0;
}
