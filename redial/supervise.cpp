// The WAN supervision loop: requests, the switch check, the per-link step,
// the default-route watch and the return to WAN1.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "common/platform/board.h"
#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/wan.h"
#include "redial/daemon.h"
#include "redial/probe.h"

namespace {

// Keeps a router's two WAN links running and picks the one in use. redial_init loads the settings
// into the daemon record; after that redial_pass is called over and over, and most calls just
// sleep a second. A full pass serves requests, checks the modules, may switch links on what the
// previous pass recorded, then steps both links, and last watches the default route, returns to
// WAN1 and handles the VPNs. The state shared between these steps is the daemon record: restart
// and keep-online counters, offline clocks and the current link, -1 when none is selected.
constexpr int kWordPresent = 6;
// These are indexes into the word list at_wmstring returns for a module. The words are key names,
// not values: presence and status are looked up with nvtmp_int, the two protocol words with
// nvram_safe_get.
constexpr int kWordStatus = 21;
constexpr int kWordProtoA = 26;
constexpr int kWordProtoB = 27;

// Recognizes a start still in progress by its command text, such as "startservice_f wan1", so that
// link_down does not launch a second one beside it.
bool startservice_running(const char* service)
{
    std::string text = std::string("startservice_f ") + service;
    return count_processes(text.c_str()) > 0;
}

void stop_startservice(const char* service)
{
    std::string text = std::string("startservice_f ") + service;
    stop_process_string("startservice_f", text.c_str());
}

// True when a default route exists (the table's destination 0.0.0.0), the
// same answer "route -n" gives, read from the kernel's routing table.
bool has_default_route()
{
    FILE* f = std::fopen(router_path("/proc/net/route").c_str(), "re");
    if (!f) {
        // An unreadable table gives the same answer as a missing route, so redial_pass then treats
        // the default route as lost.
        logmsg(3, "route %d", errno);
        return false;
    }
    // A longer line is continued by the next fgets. If what is left is just the newline, sscanf
    // finds no fields in it and the loop moves on.
    char line[128];
    bool found = false;
    bool first = true;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (first) {  // the heading
            first = false;
            continue;
        }
        char iface[32];
        unsigned dst, gw, flags;
        // The gateway is parsed merely to reach the flags, whose bit 0 means the route is up. For
        // "usb0 00000000 0100A8C0 0003" dst is 0 and 3 & 1 is set, so it counts.
        if (std::sscanf(line, "%31s %x %x %x", iface, &dst, &gw, &flags) == 4 && dst == 0 && (flags & 1u))
            found = true;
    }
    std::fclose(f);
    return found;
}

// Modules are numbered from 1 and the word lists from 0. The range check comes first because a
// link without a module has number 0, which would give index -1.
bool module_status_is_one(int modem)
{
    return modem >= 1 && modem <= 2 && nvtmp_int(at_wmstring(modem - 1)[kWordStatus]) == 1;
}

// Requests of other programs; true when one was found.
bool requests()
{
    bool found = false;
    if (nvtmp_match("wanchg", "1")) {
        nvtmp_unset("wanchg");
        found = true;
    }
    // Every pending stop is served in the same pass. The key is removed before stopservice runs,
    // so a request set again while the service is stopping stays for the next pass instead of
    // being lost.
    struct {
        const char* key;
        const char* line;
        const char* service;
    } const stops[] = {
        {"cronstopwan1", "Time to stop WAN1.", "wan1"},
        {"cronstopwan2", "Time to stop WAN2.", "wan2"},
        {"qtxstopwan1", "QTX restart WAN1.", "wan1"},
        {"qtxstopwan2", "QTX restart WAN2.", "wan2"},
    };
    for (const auto& s : stops) {
        if (!nvtmp_match(s.key, "1")) continue;
        logmsg(5, "%s", s.line);
        nvtmp_unset(s.key);
        redial_run("stopservice", s.service);
        found = true;
    }
    return found;
}

// Decides whether to leave the current link and runs the clock for having no working WAN. It acts
// when there is no current link, when the current one is down with more restarts than connfailsw
// (with 3, from the fourth), or when it is up but its keep-online failures have reached
// kponfailsw. It must run before per_link, whose results from the previous full pass it reads.
void switch_check(redial_daemon& d, unsigned long now)
{
    wan_link_entry* cur = d.current_link >= 0 ? &d.links[d.current_link] : nullptr;
    bool runs = !cur ||
                (!wan_is_up(d.current_link + 1) && cur->restarts > cur->connfailsw) ||
                (wan_is_up(d.current_link + 1) && cur->kpon_state >= cur->kponfailsw);
    if (!runs) {
        // The clock stops just on a passed keep-online test (-1). A link that is up but untested,
        // or failing below its limit, leaves it running.
        if (cur && cur->kpon_state == -1 && d.alloff_since) {
            logmsg(6, "Link ok(%s)", cur->name);
            d.alloff_since = 0;
        }
        return;
    }
    logmsg(7, "wanchk %d, %d", d.no_link ? 1 : 0, static_cast<int>(d.alloff_since));
    // With no eligible link there is nothing to wait for, so the reboot clock is held at zero.
    // This is the verdict of the previous full pass.
    if (d.no_link) {
        d.alloff_since = 0;
    } else if (d.alloff_since == 0) {
        d.alloff_since = now;
        logmsg(6, "Link start check(%d)[%lu]", d.current_link + 1, now);
    } else if (d.mullinkfail) {
        // mullinkfail is in seconds, 0 turning the reboot off. With 600 the warning is logged once
        // more than 360 s have passed and the reboot is requested after more than 600.
        unsigned long elapsed = now - d.alloff_since;
        char reason[64];
        if (elapsed > d.mullinkfail) {
            std::snprintf(reason, sizeof reason, "Reboot: WANALL is offline[%lu]", elapsed);
            reboot_request(reason);
        } else if (elapsed > d.mullinkfail * 6 / 10) {
            logmsg(6, "Reboot after %lu seconds while WANALL is offline!", d.mullinkfail - elapsed);
        }
    }
    if (!cur) return;
    int o = 1 - d.current_link;
    wan_link_entry& other = d.links[o];
    // With mulinkallon both links are kept up and tested, so the other one has to have passed its
    // test. Without it the other link is idle and has no test result, so it is enough that it is
    // not disabled.
    bool qualifies = d.mulinkallon ? other.kpon_state == -1 : std::strcmp(other.proto, "disabled") != 0;
    redial_run("stopservice", cur->service);
    if (qualifies) {
        logmsg(4, "Link switch from WAN%s to WAN%s (con: %d/kp: %d)", cur->name, other.name, cur->restarts,
               cur->kpon_state);
        redial_setwan(d, o);
        d.current_link = o;
        d.current_since = now;
    } else {
        // The current link stays selected though its service was just stopped; link_down starts it
        // again once its 15 s spacing allows.
        logmsg(4, "Not found link to switch");
    }
}

// Runs the keep-online test of link i when it is due and keeps its result in kpon_state: -1
// passed, 0 no result yet, n > 0 failures in a row. Modes other than 2, 6 and 7 have no test and
// count as passed. With an interval of 0 no test runs and the state stays as it was.
void keeponline_test(redial_daemon& d, int i, unsigned long now)
{
    wan_link_entry& l = d.links[i];
    if (l.kponm == 2 || l.kponm == 6 || l.kponm == 7) {
        // Clearing the time makes the test due at once while the module's status is not 1, rather
        // than after the rest of the interval.
        if (l.modem && !module_status_is_one(l.modem)) l.last_probe = 0;
        if (l.kponivl != 0 && now - l.last_probe > static_cast<unsigned long>(l.kponivl)) {
            // A missing key stays NULL: the test then refuses to run rather
            // than probe through whatever the routing table picks.
            auto copy = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
            // Takes its argument by reference because the pointer it returns points into that
            // string; the four named copies below must outlive the call to keeponline_ok.
            auto text = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
            auto iface = copy(nvtmp_get(l.iface_key));
            // The current link is tested without a gateway; just the other link passes its own.
            auto gw = copy(i == d.current_link ? nullptr : nvtmp_get(l.gw_key));
            auto host1 = copy(nvram_get(l.kponfst_key));
            auto host2 = copy(nvram_get(l.kponsec_key));
            int ok = keeponline_ok(d, l.kponm, text(iface), text(gw), text(host1), text(host2), 5);
            if (ok) {
                l.kpon_state = -1;
            } else {
                // The first failure after a pass counts as 1, skipping 0: with kponfailsw 3 the
                // states go -1, 1, 2, 3, and the third failure reaches the limit.
                l.kpon_state = l.kpon_state == -1 ? 1 : l.kpon_state + 1;
                // Makes the next pass a full one without the idle seconds, so failures are
                // confirmed quickly. It holds because redial_pass clears the counter before it
                // calls per_link.
                d.pass_count = 10;
            }
            l.last_probe = now;
        }
    } else {
        l.kpon_state = -1;
    }
    if (l.kpon_state == -1) l.simfail_since = 0;
}

void set_current(redial_daemon& d, int i, unsigned long now)
{
    logmsg(4, "Link set to WAN%s", d.links[i].name);
    redial_setwan(d, i);
    d.current_link = i;
    d.current_since = now;
}

// Handles a link that is up and below its failure limit. A pass that selects this link returns
// before the keep-online test, which then waits for a later full pass.
void link_up(redial_daemon& d, int i, unsigned long now)
{
    wan_link_entry& l = d.links[i];
    l.restarts = 0;
    if (l.offline_since) {
        l.offline_since = 0;
        logmsg(6, "Connect ok(%s)", l.name);
    }
    d.none_up = false;
    if (d.current_link < 0) {
        set_current(d, i, now);
        return;
    }
    // The flag belongs to the current link, which may or may not be link i. redial_setwan clears
    // the flag of the link it selects, so the same flag does not trigger this again on the next
    // pass.
    if (nvtmp_match(d.links[d.current_link].done_key, "1")) {
        logmsg(4, "WAN%s no done", l.name);
        set_current(d, i, now);
        return;
    }
    keeponline_test(d, i, now);
}

// Handles a link that is down, or up with its keep-online failures at the limit. It spaces
// restarts, tries the other SIM, and requests a reboot when the link has been offline too long.
// The work may sleep for a few seconds, while `now` stays the time the pass started.
void link_down(redial_daemon& d, int i, unsigned long now)
{
    wan_link_entry& l = d.links[i];
    // Starts are at least 15 s apart; last_restart 0 means the link has not been started yet.
    if (l.last_restart == 0 || now - l.last_restart >= 15) {
        // A module that is present with status 1 but has no connection points to the SIM, so the
        // time since this began is handed to redial_switchsim. When that reports a switch, the
        // clock restarts for the new SIM.
        if (l.modem && nvtmp_int(at_wmstring(l.modem - 1)[kWordPresent]) != 0 && module_status_is_one(l.modem)) {
            if (l.simfail_since == 0) l.simfail_since = now;
            if (redial_switchsim(d, l.modem, l.simfail_since, 1)) {
                logmsg(4, "(M%d)Dial SIM Fail", l.modem);
                l.simfail_since = now;
                d.global_simfail[l.modem - 1] = 0;
            }
        }
        if (!startservice_running(l.service)) {
            redial_run("stopservice", l.service);
            redial_sleep(d, 2);
            l.restarts += 1;
            l.last_restart = now;
            // A fresh start drops the old failure count, or a link at its limit would be sent back
            // here by per_link even after it came up. The cleared probe time makes its first test
            // due at once.
            l.kpon_state = 0;
            l.last_probe = 0;
            redial_run("startservice_f", l.service);
        } else if (now - l.last_restart >= 60) {
            // A start still running after 60 s is taken to be stuck and is ended. last_restart is
            // not moved, so the next full pass can start the service again straight away; between
            // 15 and 60 s a running start is left alone.
            logmsg(6, "startservice %s close", l.service);
            stop_startservice(l.service);
            redial_sleep(d, 1);
            redial_run("stopservice", l.service);
        }
    }
    // The first pass offline just starts the clock; later ones compare it with connfailbt, in
    // seconds, where 0 means no reboot. The clock runs on across restarts until link_up clears it.
    if (l.offline_since == 0) {
        l.offline_since = now;
        logmsg(6, "Connect start check(%s)[%lu]", l.name, now);
    } else if (l.connfailbt) {
        unsigned long elapsed = now - l.offline_since;
        if (elapsed > l.connfailbt) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "Reboot: WAN%s is offline[%lu]", l.name, elapsed);
            reboot_request(reason);
        } else if (elapsed > l.connfailbt * 6 / 10) {
            logmsg(4, "Reboot after %lu seconds while WAN%s is offline!", l.connfailbt - elapsed, l.name);
        }
    }
}

// Steps each eligible link and records whether there was one (no_link) and whether one was up
// (none_up). Without mulinkallon just the current link is eligible, or both while none is
// selected. As link_up may select link 0 inside the loop, link 1 can become ineligible within the
// same pass.
void per_link(redial_daemon& d, unsigned long now)
{
    d.no_link = true;
    d.none_up = true;
    for (int i = 0; i < 2; ++i) {
        wan_link_entry& l = d.links[i];
        if (std::strcmp(l.proto, "disabled") == 0 || d.dial_demand == 0 ||
            (d.mulinkallon == 0 && d.current_link >= 0 && d.current_link != i)) {
            // An idle link gets 0, not -1: it has not passed a test, and -1 would let switch_check
            // or the return to WAN1 choose it.
            l.kpon_state = 0;
            l.restarts = 0;
            l.offline_since = 0;
            l.simfail_since = 0;
            continue;
        }
        d.no_link = false;
        if (wan_is_up(i + 1) && l.kpon_state < l.kponfailsw)
            link_up(d, i, now);
        else
            link_down(d, i, now);
    }
}

}  // namespace

void redial_run(const char* command, const char* service)
{
    const char* argv[] = {command, service, nullptr};
    _eval(argv);
}

unsigned long redial_now(const redial_daemon& d) { return d.uptime ? d.uptime() : redial_get_time(); }
void redial_sleep(const redial_daemon& d, unsigned s)
{
    if (d.sleep_s)
        d.sleep_s(s);
    else
        router_sleep_ms(static_cast<int>(s) * 1000);  // scaled under a private root
}

// Returns the module, counted from 1, that has this protocol as either of its two protocol words,
// or 0 when none does. The lower module wins when both match.
int redial_modem_of(const char* proto)
{
    // An unset protocol word reads "": a link without a protocol would match
    // it and be taken for the module's.  Such a link belongs to no module.
    if (!proto || !*proto) return 0;
    for (int i = 0; i < 2; ++i) {
        const char* const* w = at_wmstring(i);
        if (std::strcmp(proto, nvram_safe_get(w[kWordProtoA])) == 0 ||
            std::strcmp(proto, nvram_safe_get(w[kWordProtoB])) == 0)
            return i + 1;
    }
    return 0;
}

void redial_read_protos(redial_daemon& d)
{
    for (auto& l : d.links) {
        std::snprintf(l.proto, sizeof l.proto, "%s", nvram_safe_get(l.proto_key));
        l.modem = redial_modem_of(l.proto);
    }
}

void redial_init(redial_daemon& d)
{
    // The initializers are positional and mix key names with zeroed values, so their order must
    // follow the fields of wan_link_entry exactly.
    d.links[0] = wan_link_entry{"1", "w1_wan_proto", {}, "wan1", "w1_wan_iface", "w1_wan_gw", 0,
                                "w1_kponm", 0, "w1_kponivl", 0, "w1_kponfailsw", 0, "w1_kponfst",
                                "w1_kponsec", 0, "w1_connfailsw", 0, "w1_connfailbt", 0, 0, 0, 0, 0, 0,
                                "w1_done"};
    d.links[1] = wan_link_entry{"2", "w2_wan_proto", {}, "wan2", "w2_wan_iface", "w2_wan_gw", 0,
                                "w2_kponm", 0, "w2_kponivl", 0, "w2_kponfailsw", 0, "w2_kponfst",
                                "w2_kponsec", 0, "w2_connfailsw", 0, "w2_connfailbt", 0, 0, 0, 0, 0, 0,
                                "w2_done"};
    for (auto& l : d.links) {
        l.kponm = nvram_int(l.kponm_key);
        l.kponivl = nvram_int(l.kponivl_key);
        l.kponfailsw = nvram_int(l.kponfailsw_key);
        l.connfailsw = nvram_int(l.connfailsw_key);
        // The setting is in minutes and the daemon counts seconds: 10 becomes 600. Zero or a
        // negative value turns the timeout off; the three other intervals below are converted the
        // same way.
        int bt = nvram_int(l.connfailbt_key);
        l.connfailbt = bt > 0 ? static_cast<unsigned long>(bt) * 60ul : 0;
    }
    redial_read_protos(d);
    d.dial_demand = nvram_int("dial_demand");
    if (d.dial_demand == 0) logmsg(4, "Dial demand off");
    d.mulinkallon = nvram_int("mulinkallon");
    int m = nvram_int("mullinkfail");
    d.mullinkfail = m > 0 ? static_cast<unsigned long>(m) * 60ul : 0;
    d.restore_3g = nvram_int("ar_restore_3g");
    int p = nvram_int("pptpd_client_rebootivl"), l2 = nvram_int("l2tp_client_rebootivl");
    d.pptp_rebootivl = p > 0 ? static_cast<unsigned long>(p) * 60ul : 0;
    d.l2tp_rebootivl = l2 > 0 ? static_cast<unsigned long>(l2) * 60ul : 0;
    // Functions set before this call are kept, which lets a test put in its own probes.
    if (!d.ping) d.ping = kpline_ping;
    if (!d.tracert) d.tracert = kpline_tracert;
    if (!d.get_ctrl_device) d.get_ctrl_device = get3GControlDevice;
}

// Publishes link i as the WAN in use, or none for -1, in which case the protocol of link 0 is
// still announced. It does not touch current_link or current_since; callers must set them too.
void redial_setwan(redial_daemon& d, int i)
{
    if (i == -1) {
        nvtmp_unset("cur_wan");
        i = 0;
    } else {
        nvtmp_set("cur_wan", d.links[i].name);
    }
    nvtmp_set("wan_proto", d.links[i].proto);
    nvtmp_unset(d.links[i].done_key);
    nvtmp_unset("wan_done");
    // Process 1 is signalled last, when the keys above already describe the new link.
    router_kill(1, SIGUSR2);
}

void redial_pass(redial_daemon& d)
{
    start_process_run("redial");
    bool request = requests();
    // Five passes of one second go by between full ones, as the counter runs from 0 to 5. A
    // request, or a counter preset to 10, skips the wait.
    if (!request && d.pass_count < 5) {
        d.pass_count += 1;
        redial_sleep(d, 1);
        return;
    }
    if (!nvtmp_match("wiremo", "0")) {
        mo_check(d, 1);
        if (nvtmp_match("wiremo", "2")) mo_check(d, 2);
    }
    unsigned long now = redial_now(d);
    switch_check(d, now);
    d.pass_count = 0;
    per_link(d, now);
    // Stepping the links may have slept, so the time is read again for the checks below.
    now = redial_now(d);
    // When nothing is up the selection is dropped, which lets per_link try both links next time.
    // The second condition keeps process 1 from being signalled on every pass while nothing is
    // selected and link 0's protocol is already announced.
    if ((d.no_link || d.none_up) &&
        (d.current_link != -1 || !nvtmp_match("wan_proto", d.links[0].proto))) {
        redial_setwan(d, -1);
        d.current_link = -1;
        d.current_since = 0;
    } else if (d.current_since && now - d.current_since >= 31 && !has_default_route()) {
        // The route is checked from 31 s after the selection, leaving a new link time to install
        // it.
        logmsg(4, "Defaultroute lost");
        redial_setwan(d, -1);
        d.current_link = -1;
        d.current_since = 0;
    }
    // Link 0 is still tested while link 1 is in use because mulinkallon keeps both eligible, so -1
    // here means WAN1 has passed its test.
    if (d.mulinkallon && d.current_link == 1 && d.links[0].kpon_state == -1) {
        logmsg(5, "Link return from WAN%s to WAN%s", d.links[1].name, d.links[0].name);
        redial_setwan(d, 0);
        d.current_link = 0;
        d.current_since = now;
    }
    if (!check_wan_link()) {
        redial_vpn_wan_down(d);
        return;
    }
    redial_vpn(d);
}
