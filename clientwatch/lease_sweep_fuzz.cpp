// Lease file and client list from outside writers (dnsmasq, the portal).
#include "client_list.h"
#include "lease_sweep.h"
#include "qos_scripts.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // First line: the client list; the rest: the lease file.
    size_t nl = in.find('\n');
    // Without a newline nl is npos, so the whole input is the client list and the lease text is
    // empty.
    std::string_view list = in.substr(0, nl);
    std::string_view leases = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    for (const lease& l : unlisted_leases(leases, list)) {
        if (l.ip.size() > kLeaseIpMax || l.mac.size() > kLeaseMacMax || l.ip.empty() || l.mac.empty()) std::abort();
    }
    // Static, so the records left by one input are still there for the next.
    static clientwatch cw;
    // The stored count follows the input size and is negative below 100 bytes; the callback
    // answers "m" for addresses of odd length only.
    check_result r = check_clients(&cw, list, static_cast<int>(size) - 100,
                                   [](const std::string& ip) { return ip.size() % 2 ? std::string("m") : std::string(); });
    // A 10-character list may grow to 16 at most: 10 + 1 + 5.
    if (r.new_list.size() > list.size() + 1 + list.size() / 2 || cw.kept > kMaxClientRecords) std::abort();
    cw.wirelessClientEffectNumStored = r.count;
    (void)iptables_script_text(cw);
    std::string off;
    for (const gone_client& g : r.gone) {
        off = off_list_append(off, g);
        if (off.size() > kOffListMax) std::abort();
    }
    return 0;
}
