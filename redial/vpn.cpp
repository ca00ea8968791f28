// VPN supervision: PPTP and L2TP client status files, the L2TP link ping,
// IPsec set-up time-outs, the gateway ping and the reboot timers.
// Directory offsets of large file systems do not fit 32 bits: read folders
// with the 64-bit interface on the router's 32-bit processor too.
#define _FILE_OFFSET_BITS 64
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/wan.h"
#include "redial/daemon.h"

namespace {

// Presence is judged by opening for reading, so a file that exists but cannot be read counts as
// absent. The "e" mode closes the descriptor in programs the daemon executes.
bool file_exists(const char* abs)
{
    FILE* f = std::fopen(router_path(abs).c_str(), "re");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Puts the gateway ping back to its starting state: the next ping is due at once and a derived
// gateway has to prove itself again. It is the one place that lifts ipsec_invalid.
void clear_gateway_ping(redial_daemon& d)
{
    d.ipsec_last_ping = 0;
    d.ipsec_fails = 0;
    d.ipsec_validated = false;
    d.ipsec_invalid = false;
}

// The status file's absence starts a timer on the first call that notices it, with 0 meaning not
// running. Once the timer exceeds pptp_rebootivl, the reboot is requested again on every call
// until the file returns; an interval of 0 turns this off.
void pptp(redial_daemon& d, unsigned long now)
{
    if (!nvram_match("pptpd_client_enable", "1")) return;
    if (file_exists("/tmp/pptpdcl_connected")) {
        d.pptp_down_since = 0;
    } else if (d.pptp_down_since == 0) {
        d.pptp_down_since = now;
    } else if (d.pptp_rebootivl && now - d.pptp_down_since > d.pptp_rebootivl) {
        reboot_request("Reboot: pptp disconnected");
    }
}

void l2tp(redial_daemon& d, unsigned long now)
{
    if (!nvram_match("l2tp_client_enable", "1")) return;
    FILE* f = std::fopen(router_path("/tmp/l2tpcl_connected").c_str(), "re");
    if (!f) {
        if (d.l2tp_down_since == 0)
            d.l2tp_down_since = now;
        else if (d.l2tp_rebootivl && now - d.l2tp_down_since > d.l2tp_rebootivl)
            reboot_request("Reboot: l2tp disconnected");
        // With the ping state zeroed here, a client that reconnects is pinged on the first call
        // that finds its status file, with no failures carried over.
        d.l2tp_last_ping = 0;
        d.l2tp_fails = 0;
        return;
    }
    char keepip[32];
    std::snprintf(keepip, sizeof keepip, "%s", nvram_safe_get("l2tp_client_keepip"));
    int keepfail = nvram_int("l2tp_client_keepfail");
    int keepivl = nvram_int("l2tp_client_keepivl");
    // An empty address or a limit of 0 or less disables the ping. The comparison is strict: with
    // keepivl 30, a ping sent at 1000 is followed by one at 1031, not 1030.
    if (keepip[0] && keepfail > 0 &&
        (d.l2tp_last_ping == 0 || static_cast<long>(now - d.l2tp_last_ping) > keepivl)) {
        // Stamped before the status file is parsed, so a file with fewer than four words also
        // waits a full interval before it is read again.
        d.l2tp_last_ping = now;
        char w[4][32];
        if (std::fscanf(f, "%31s %31s %31s %31s", w[0], w[1], w[2], w[3]) == 4) {
            if (d.ping("br0", w[1], 1, 3, keepip)) {
                d.l2tp_fails = 0;
            } else if (++d.l2tp_fails >= keepfail) {
                logmsg(4, "l2tp client ping %s fail, restart l2tp", keepip);
                redial_run("stopservice", "vpn_l2tpclient");
                redial_sleep(d, 1);
                redial_run("startservice_f", "vpn_l2tpclient");
                // Zero makes the first ping after the restart due at once instead of an interval
                // later.
                d.l2tp_last_ping = 0;
                d.l2tp_fails = 0;
            }
        }
    }
    std::fclose(f);
    d.l2tp_down_since = 0;
}

// The derived gateway of the remote subnet: its address text with the
// character before the "/" replaced by "1" (192.168.10.0/24 gives
// 192.168.10.1).  The rule works on the text, as configured subnets are
// written with a 0 as their last digit; 10.1.2.10/24 gives 10.1.2.11.
bool derived_gateway(const char* subnet, char (&out)[20])
{
    const char* slash = std::strchr(subnet, '/');
    if (!slash || slash == subnet) return false;
    size_t len = static_cast<size_t>(slash - subnet);
    // Leaves room for the terminator: 19 characters before the slash still fit, 20 are refused
    // rather than cut into a different address.
    if (len >= sizeof out) return false;
    std::memcpy(out, subnet, len);
    out[len - 1] = '1';
    out[len] = '\0';
    return true;
}

// Called only while the tunnel is established. A derived gateway is a guess, so it must answer
// once before its failures may restart IPsec; otherwise a remote subnet with no host at that
// address would cause restart after restart.
void gateway_ping(redial_daemon& d, unsigned long now)
{
    if (!nvram_match("ipsec_detectlink", "1")) {
        logmsg(7, "ipsec no detect link");
        return;
    }
    std::string conns = nvram_safe_get("ipsec_conns");
    char mode[20], role[20], subnet[20], gw[20];
    if (!ipsec_conns_item(conns.c_str(), 2, mode) || std::strcmp(mode, "tunnel") != 0 ||
        !ipsec_conns_item(conns.c_str(), 3, role) || std::strcmp(role, "client") != 0 ||
        !ipsec_conns_item(conns.c_str(), 8, subnet) || !std::strchr(subnet, '/') ||
        !derived_gateway(subnet, gw)) {
        logmsg(7, "ipsec conns empty");
        return;
    }
    // A derived gateway that never answered stays ruled out until clear_gateway_ping runs, that
    // is, until IPsec is seen down or disabled.
    if (d.ipsec_invalid) {
        logmsg(4, "invalid gateway");
        return;
    }
    std::string target = nvram_safe_get("ipsec_detectip");
    // A configured address needs no proof: its failures count towards a restart from the first
    // ping.
    if (!target.empty())
        d.ipsec_validated = true;
    else
        target = gw;
    int inval = nvram_int("ipsec_detectinval");
    if (d.ipsec_last_ping && static_cast<long>(now - d.ipsec_last_ping) <= inval) return;
    d.ipsec_last_ping = now;
    int answered = d.ping("br0", "ipsec0", 1, 3, target.c_str());
    int times = nvram_int("ipsec_detectimes");
    if (!d.ipsec_validated) {
        if (answered) {
            logmsg(7, "valid gateway");
            d.ipsec_validated = true;
            d.ipsec_fails = 0;
        } else if (++d.ipsec_fails >= times) {
            d.ipsec_invalid = true;
        }
    } else if (answered) {
        d.ipsec_fails = 0;
    } else if (++d.ipsec_fails >= times) {
        logmsg(4, "Ipsec Ping %s fail", target.c_str());
        redial_run("stopservice", "ipsec");
        redial_sleep(d, 1);
        redial_run("startservice_f", "ipsec");
        d.ipsec_fails = 0;
    }
}

// Runs two timers while the tunnel is down: ipsec_down_since paces the stop and restart cycle, and
// ipsec_reboot_since measures the whole outage.
void ipsec(redial_daemon& d, unsigned long now)
{
    if (!ipsec_enable()) {
        d.ipsec_reboot_since = 0;
        d.ipsec_down_since = 0;
        clear_gateway_ping(d);
        return;
    }
    if (ipsec_establised()) {
        d.ipsec_reboot_since = 0;
        d.ipsec_down_since = 0;
        gateway_ping(d, now);
        return;
    }
    long tmout = nvram_int("ipsec_tmout"), wait_on = nvram_int("ipsec_wait_on");
    if (d.ipsec_down_since == 0) {
        d.ipsec_down_since = now;
        d.ipsec_stop_pending = true;
    } else {
        long elapsed = static_cast<long>(now - d.ipsec_down_since);
        // With ipsec_tmout 60 and ipsec_wait_on 30, IPsec is stopped once at 61 s and started
        // again at 91 s. The longer limit is tested first, so a late call goes straight to the
        // restart.
        if (elapsed > tmout + wait_on) {
            if (nvram_match("ipsec_remode", "0")) {
                logmsg(4, "Check start ipsec");
                nvtmp_set("chkipsec", "1");
                redial_run("stopservice", "ipsec");
                redial_sleep(d, 1);
                redial_run("startservice_f", "ipsec");
            } else {
                redial_run("stopservice", "wan1");
                redial_run("stopservice", "wan2");
            }
            // The next call that finds the tunnel down begins a new cycle and re-arms the stop.
            // The reboot timer is left alone, so repeated cycles do not postpone the reboot.
            d.ipsec_down_since = 0;
        } else if (d.ipsec_stop_pending && elapsed > tmout) {
            logmsg(4, "Check stop ipsec");
            nvtmp_set("chkipsec", "0");
            redial_run("stopservice", "ipsec");
            d.ipsec_stop_pending = false;
        }
    }
    if (d.ipsec_reboot_since == 0) {
        d.ipsec_reboot_since = now;
    } else {
        // Minutes to seconds: 10 gives 600, so the request comes from 601 s on. Zero or a negative
        // setting gives 0, which means no reboot.
        unsigned long limit = static_cast<unsigned long>(nvram_int("ipsec_failreboot") > 0 ? nvram_int("ipsec_failreboot") : 0) * 60ul;
        if (limit && now - d.ipsec_reboot_since > limit) reboot_request("Reboot: ipsec disconnected");
    }
    clear_gateway_ping(d);
}

}  // namespace

// Items count from 0, but item 0 cannot be asked for. An item must be followed by a comma: in
// "a,1,tunnel,client", item 2 is "tunnel" and item 3 gives nullptr. Longer items are cut to 19
// characters.
const char* ipsec_conns_item(const char* list, int n, char (&buffer)[20])
{
    if (!list || n < 1) return nullptr;
    const char* p = list;
    for (int i = 0; i < n; ++i) {
        p = std::strchr(p, ',');
        if (!p) return nullptr;
        ++p;
    }
    const char* end = std::strchr(p, ',');
    if (!end) return nullptr;
    size_t len = static_cast<size_t>(end - p);
    if (len >= sizeof buffer) len = sizeof buffer - 1;  // held to the caller's 20 bytes
    std::memcpy(buffer, p, len);
    buffer[len] = '\0';
    return buffer;
}

int ipsec_enable()
{
    const char* conns = nvram_safe_get("ipsec_conns");
    const char* comma = std::strchr(conns, ',');
    return comma && comma[1] == '1' && nat_ok("ipsec_link");
}

// The status command is not waited for, so the files read below may still hold the result of an
// earlier call.
int ipsec_establised()
{
    // In the background as the shell's "&" runs it: nothing left to reap
    // (one a pass would pile up as zombies) and its output discarded.
    const char* whack[] = {"ipsec", "whack", "--status", nullptr};
    eval_detached(whack);
    std::string base = router_path("/tmp/ipsec");
    DIR* top = ::opendir(base.c_str());
    if (!top) return 0;
    std::string conn;
    // Only the first entry readdir returns is examined, and its order is not defined.
    while (dirent* e = ::readdir(top)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        conn = e->d_name;
        break;
    }
    ::closedir(top);
    if (conn.empty()) return 0;
    std::string dir = base + "/" + conn;
    DIR* c = ::opendir(dir.c_str());
    if (!c) return 0;
    int result = 0;
    // One status file whose first line reads 19 or 20 is enough; later files cannot undo it.
    while (dirent* e = ::readdir(c)) {
        if (!std::strstr(e->d_name, ".ipsec.status")) continue;
        FILE* f = std::fopen((dir + "/" + e->d_name).c_str(), "re");
        if (!f) continue;
        char line[64] = {};
        if (std::fgets(line, sizeof line, f)) {
            int st = setting_int(line);
            if (st == 19 || st == 20) result = 1;
        }
        std::fclose(f);
    }
    ::closedir(c);
    return result;
}

// Zero means not running, so these timers start afresh once the WAN is back. Time without a WAN
// still counts towards the IPsec reboot limit.
void redial_vpn_wan_down(redial_daemon& d)
{
    d.pptp_down_since = 0;
    d.l2tp_down_since = 0;
    d.ipsec_down_since = 0;
}

// The time is read once for all three checks, so the second slept during an L2TP restart does not
// show in the IPsec timers of the same call.
void redial_vpn(redial_daemon& d)
{
    unsigned long now = redial_now(d);
    pptp(d, now);
    l2tp(d, now);
    ipsec(d, now);
}
