// A redial daemon record on a hand-driven uptime, with recorded probes and
// a private root for its settings, commands and log.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/platform/nvram.h"
#include "redial/daemon.h"
#include "tests/support/harness.h"

namespace redial_test {

inline unsigned long g_now;
inline std::vector<std::string> g_probes;  // "ping <dev> <host>", "tracert <iface> <host>"
inline std::deque<int> g_answers;          // results of the next probes; 0 when empty
inline std::deque<int> g_ctrl;             // answers of the control-device check; 0 when empty

inline int next_answer()
{
    if (g_answers.empty()) return 0;
    int a = g_answers.front();
    g_answers.pop_front();
    return a;
}

class Rig : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    redial_daemon d;

    void SetUp() override
    {
        root.enter();
        g_now = 1000;
        g_probes.clear();
        g_answers.clear();
        g_ctrl.clear();
        nvram_set("syslog_pri_ur", "7");
        nvram_set("dial_demand", "1");
        nvram_set("w1_wan_proto", "lte");
        nvram_set("w2_wan_proto", "dhcp");
        nvram_set("w1_kponfailsw", "3");
        nvram_set("w2_kponfailsw", "3");
        nvtmp_set("modem_w6", "1");  // module 1 detected
        default_route(true);
    }
    void TearDown() override { root.leave(); }

    // Reads the settings, as the daemon does at start.
    void start()
    {
        d.uptime = [] { return g_now; };
        d.sleep_s = [](unsigned s) { g_now += s; };
        d.ping = [](const char*, const char* dev, int, int, const char* host) {
            g_probes.push_back(std::string("ping ") + dev + " " + host);
            return next_answer();
        };
        d.tracert = [](const char* iface, int, int, const char* host) {
            g_probes.push_back(std::string("tracert ") + iface + " " + host);
            return next_answer();
        };
        d.get_ctrl_device = [](int) {
            if (g_ctrl.empty()) return 0;
            int a = g_ctrl.front();
            g_ctrl.pop_front();
            return a;
        };
        redial_init(d);
    }
    // Ping keep-online tests of WAN n every ivl seconds to host 1 (host 2
    // empty) through iface (no interface key when nullptr).
    void ping_test(int n, const char* ivl, const char* host, const char* iface)
    {
        std::string w = "w" + std::to_string(n) + "_";
        nvram_set((w + "kponm").c_str(), "2");
        nvram_set((w + "kponivl").c_str(), ivl);
        nvram_set((w + "kponfst").c_str(), host);
        nvram_set((w + "kponsec").c_str(), "");
        if (iface) nvtmp_set((w + "wan_iface").c_str(), iface);
    }
    void wan_up(int n, bool up) { root.write_file("/tmp/.wan" + std::to_string(n) + "_up", up ? "1" : "0"); }
    void default_route(bool present)
    {
        std::string t = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        if (present) t += "usb0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
        t += "usb0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
        root.write_file("/proc/net/route", t);
    }
    // One full pass, `advance` seconds after the last.
    void full(unsigned long advance = 5)
    {
        g_now += advance;
        d.pass_count = 10;
        redial_pass(d);
    }
    int count(const std::string& command)
    {
        int n = 0;
        for (const auto& l : root.commands()) n += l == command;
        return n;
    }
    bool logged(const std::string& text) { return root.messages().find(text) != std::string::npos; }
    int times_logged(const std::string& text)
    {
        std::string m = root.messages();
        int n = 0;
        for (size_t p = m.find(text); p != std::string::npos; p = m.find(text, p + 1)) ++n;
        return n;
    }
};

}  // namespace redial_test
