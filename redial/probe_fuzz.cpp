// Raw ICMP packets from the network and the IPsec connection list from the
// settings: any bytes are parsed within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "redial/daemon.h"
#include "redial/probe.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The printer logs: keep its lines (and settings reads) in a root of ours.
    static char pattern[] = "/tmp/probefuzzXXXXXX";
    static bool rooted = rtest::fuzz_private_root(pattern);
    static FILE* sink = std::fopen("/dev/null", "w");
    static ping_route_memory route;
    uint16_t seq;
    size_t off;
    if (ping_reply_parse(data, size, 0x1234, &seq, &off)) {
        if (off + 8 > size) __builtin_trap();
        if (rooted && sink) ping_reply_report(data, size, off, route, sink);
    }
    int type, code, ttl;
    for (int s = 1; s <= 18; ++s) tracert_answer_parse(data, size, 0x8123, s, &type, &code, &ttl);
    std::string list(reinterpret_cast<const char*>(data), size);
    char buf[20];
    for (int n = 1; n <= 9; ++n)
        if (ipsec_conns_item(list.c_str(), n, buf) && std::strlen(buf) >= sizeof buf) __builtin_trap();
    return 0;
}
