/*
 * Carries out one pass. The check compares the portal's list with the neighbour table, forgets the
 * clients that are gone, and on a change stores the new list and rebuilds the QoS scripts; the
 * sweep then releases leases of unlisted MACs. The check has to run first, because the sweep reads
 * wifidoglist again and must see the pruned list. The clientwatch object carries the client
 * records from pass to pass.
 */
#include "watch.h"

#include "lease_sweep.h"
#include "qos_scripts.h"

#include "common/platform/log.h"
#include "common/platform/netif.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMinListLen = 10;
constexpr size_t kLeaseFileMax = 1 << 20;
constexpr unsigned kDefaultWait = 60;

std::string neighbour_mac(const std::string& ip)
{
    char mac[64];
    get_mac_from_ip(ip.c_str(), mac, sizeof mac);
    return mac;
}

void forget_client(const gone_client& c)
{
    logmsg(6, "wifi client [%s=%s] not active,erase from list", c.ip.c_str(), c.mac.c_str());
    // iptables -D removes a rule only if the whole specification matches, so these arguments must
    // stay equal to those the rule was added with.
    const char* const outgoing[] = {"iptables", "-t", "mangle", "-D", "WiFiDog_br0_Outgoing", "-s", c.ip.c_str(), "-m",
                                    "mac", "--mac-source", c.mac.c_str(), "-j", "MARK", "--or-mark", "0x02000000",
                                    nullptr};
    const char* const incoming[] = {"iptables", "-t", "mangle", "-D", "WiFiDog_br0_Incoming", "-d", c.ip.c_str(), "-j",
                                    "ACCEPT", nullptr};
    const char* const release[] = {"dhcp_release", "br0", c.ip.c_str(), c.mac.c_str(), nullptr};
    _eval(outgoing);
    _eval(incoming);
    _eval(release);
    // Read and written back for each client, so several clients gone in one pass all end up in the
    // list.
    nvram_set("off_list", off_list_append(nvram_safe_get("off_list"), c).c_str());
}

// Gives an empty string when the file cannot be opened. The size limit is tested before each read,
// so the text can pass it by less than one buffer.
std::string read_text(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while (out.size() < kLeaseFileMax && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

void clientwatch_check(clientwatch* cw)
{
    const std::string list = nvram_safe_get("wifidoglist");
    if (list.size() <= kMinListLen) return;
    check_result r = check_clients(cw, list, nvram_int("wifidogcount"), neighbour_mac);
    for (const gone_client& c : r.gone) forget_client(c);
    if (r.new_list == list) return;

    nvram_set("wifidoglist", r.new_list.c_str());
    nvram_set("wifidogcount", std::to_string(r.count).c_str());
    // Must be set before writeIptablesShell, which takes from it how many records to write.
    cw->wirelessClientEffectNumStored = r.count;
    applyWirelessQos(r.count);
    writeIptablesShell(*cw);
    const std::string htb = router_path("/tmp/wirelessQos.htb");
    const std::string ipt = router_path("/tmp/wirelessQos.iptables");
    const char* const run_htb[] = {htb.c_str(), nullptr};
    const char* const run_ipt[] = {ipt.c_str(), nullptr};
    _eval(run_htb);
    _eval(run_ipt);
}

void clientwatch_sweep()
{
    const std::string path = router_path("/tmp/dnsmasq.leases");
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return;
    std::fclose(f);
    for (const lease& l : unlisted_leases(read_text(path), nvram_safe_get("wifidoglist"))) {
        const char* const release[] = {"dhcp_release", "br0", l.ip.c_str(), l.mac.c_str(), nullptr};
        _eval(release);
    }
}

void clientwatch_pass(clientwatch* cw)
{
    clientwatch_check(cw);
    clientwatch_sweep();
}

unsigned clientwatch_wait_seconds()
{
    long long minutes = nvram_int("wd_timeout");
    if (minutes <= 0) return kDefaultWait;
    // 5 minutes give 300 seconds. The product is formed in 64 bits and held at the largest 32-bit
    // value, so a huge setting cannot wrap round to a short wait.
    return static_cast<unsigned>(minutes * 60 > 0xffffffffLL ? 0xffffffffLL : minutes * 60);
}
