/*
 * Turns the client records and shaper settings into the text of two shell scripts and writes them
 * out. The text builders only format strings, and the write functions wrap them with a path. The
 * scripts are tied together by the number i + 3: the iptables text marks the packets of record i
 * with it, and the htb text has a filter that sends that mark to class 1:(i + 3). Change the
 * offset on both sides or neither.
 */
#include "qos_scripts.h"

#include "common/platform/atomic_file.h"
#include "common/platform/netif.h"
#include "common/platform/paths.h"
#include "common/platform/settings.h"

#include <cstdarg>
#include <cstdio>

namespace {

void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(std::string& out, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted, so the count is held to the 255
    // characters in buf. The newline is added apart from the buffer, so even a cut line stays one
    // line of the script.
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
    out.push_back('\n');
}

// The classes and filters of one device.  default_parent is where the
// default class 1:330 hangs: under the root for the WAN, under 1:1 for imq0.
void device_classes(std::string& out, const char* dev, int n, long long rate, long long pct, const char* default_parent)
{
    // The pct share goes to the portal's clients and the rest to the default class: rate 2000 and
    // pct 60 give r0 = 800 and r1 = 1200 kbit.
    const long long r0 = (100 - pct) * rate / 100;
    const long long r1 = rate * pct / 100;
    // In bit, not kbit, so that little is lost in the division: 2000 * 60 * 10 / 3 = 400000 for
    // each of three clients. With no clients the division is skipped.
    const long long rc = n > 0 ? rate * pct * 10 / n : 0;
    // The order matters to tc: the qdisc comes first, then each parent class before its children.
    // Traffic that no filter matches falls into 1:330.
    line(out, "$TC qdisc add dev %s root handle 1: htb default 330", dev);
    line(out, "$TC class add dev %s parent 1: classid 1:1 htb rate 100mbit burst 1000k quantum 1518", dev);
    line(out, "$TC class add dev %s parent %s classid 1:330 htb rate %lldkbit ceil %lldkbit burst 6k quantum 1518", dev,
         default_parent, r0, r0);
    line(out, "$TC class add dev %s parent 1:1 classid 1:2 htb rate %lldkbit ceil %lldkbit burst 6k quantum 1518", dev, r1,
         r1);
    // Ids 1 and 2 belong to the inner classes, so clients start at 3; 128 clients end at 130, well
    // clear of 330.
    for (int i = 0; i < n; ++i)
        line(out, "$TC class add dev %s parent 1:2 classid 1:%d htb rate %lldbit ceil %lldbit burst 6k quantum 1518", dev,
             i + 3, rc, rc);
    for (int i = 0; i < n; ++i)
        line(out, "$TC filter add dev %s parent 1:0 protocol ip prio 2 handle %d fw flowid 1:%d", dev, i + 3, i + 3);
}

bool dotted_ipv4_text(const char* s)
{
    if (!*s) return false;
    for (; *s; ++s)
        if (!((*s >= '0' && *s <= '9') || *s == '.')) return false;
    return true;
}

int clamp_clients(int n) { return n < 0 ? 0 : (n > kMaxClientRecords ? kMaxClientRecords : n); }

int write_script(const char* abs, const std::string& text)
{
    // Mode 0755, because clientwatch_check runs the files directly as programs.
    return atomic_write_file(router_path(abs), text, 0755, false);
}

}  // namespace

bool plain_interface_name(const std::string& name)
{
    // Fifteen characters plus the terminator fill the 16 bytes Linux allows for an interface name.
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_' || c == '@' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string htb_script_text(int n, int up, int down, int pct, const std::string& wan_dev)
{
    n = clamp_clients(n);
    // Nonsense settings (a negative rate, a share beyond 0..100 %) are held
    // at the nearest sound value, so the arithmetic never overflows.
    up = up < 0 ? 0 : up;
    down = down < 0 ? 0 : down;
    pct = pct < 0 ? 0 : (pct > 100 ? 100 : pct);
    // The name lands in a shell script: anything but an interface name stays out.
    const std::string dev = plain_interface_name(wan_dev) ? wan_dev : "";
    std::string out;
    line(out, "#!/bin/sh");
    line(out, "TC=/usr/sbin/tc");
    line(out, "IPTABLES=/usr/sbin/iptables");
    line(out, "IP=/usr/sbin/ip");
    // The old tree has to go first, or adding a root qdisc again would fail. On a first run there
    // may be nothing to delete, hence the discarded output.
    line(out, "$TC qdisc del dev %s root 2>/dev/null>/dev/null ", dev.c_str());
    line(out, "$TC qdisc del dev imq0 root 2>/dev/null>/dev/null ");
    device_classes(out, dev.c_str(), n, up, pct, "1:");
    device_classes(out, "imq0", n, down, pct, "1:1");
    return out;
}

std::string iptables_script_text(const clientwatch& cw)
{
    std::string out;
    line(out, "#!/bin/sh");
    line(out, "IPTABLES=/usr/sbin/iptables");
    line(out, "iptables -t mangle -F WIRELESS_QOS_IPTABLES");
    line(out, "iptables -t mangle -X WIRELESS_QOS_IPTABLES");
    line(out, "iptables -t mangle -N WIRELESS_QOS_IPTABLES");
    // Deleting the jump before inserting it keeps FORWARD from gaining another copy at each run.
    line(out, "iptables -t mangle -D FORWARD -j WIRELESS_QOS_IPTABLES");
    line(out, "iptables -t mangle -I FORWARD -j WIRELESS_QOS_IPTABLES");
    // The stored count may say more than the check kept: never past the
    // records, and a cleared record has no address, so it gets no line.
    const int n = clamp_clients(cw.wirelessClientEffectNumStored);
    for (int i = 0; i < n; ++i) {
        const char* ip = cw.wirelessClientEffectNew[static_cast<size_t>(i)].ip;
        // A skipped record still uses up its index, so later clients keep the mark that matches
        // their htb class.
        if (!dotted_ipv4_text(ip)) continue;
        line(out, "iptables -t mangle -A WIRELESS_QOS_IPTABLES -s %s -j MARK --set-mark 0x%x", ip, i + 3);
        line(out, "iptables -t mangle -A WIRELESS_QOS_IPTABLES -d %s -j MARK --set-mark 0x%x", ip, i + 3);
    }
    line(out, "iptables -t mangle -F SVQOS_htb");
    return out;
}

int writeHtbShell(int n, int up, int down, int pct, const std::string& wan_dev)
{
    return write_script("/tmp/wirelessQos.htb", htb_script_text(n, up, down, pct, wan_dev));
}

int writeIptablesShell(const clientwatch& cw)
{
    return write_script("/tmp/wirelessQos.iptables", iptables_script_text(cw));
}

int applyWirelessQos(int n)
{
    return writeHtbShell(n, nvram_int("wshaper_uplink_"), nvram_int("wshaper_downlink_"), nvram_int("wshaper_wireless_"),
                         get_wan_face());
}
