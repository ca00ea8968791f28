// The daemon counting real traffic: two network namespaces joined by a veth
// pair, the daemon in the first one, datagrams sent across; the bytes must
// land in m1flow.bin.  Needs root (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "flow/history.h"
#include "tests/support/harness.h"

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class NetnsPair {
public:
    NetnsPair()
    {
        std::string id = std::to_string(::getpid());
        a_ = "flowa" + id;
        b_ = "flowb" + id;
        ok_ = ::geteuid() == 0 && sh("ip netns add " + a_ + " 2>/dev/null") == 0 &&
              sh("ip netns add " + b_) == 0 &&
              sh("ip link add vf0 netns " + a_ + " type veth peer name vf1 netns " + b_) == 0 &&
              sh(in_a("ip addr add 198.18.0.1/24 dev vf0")) == 0 &&
              sh(in_a("ip link set vf0 address 02:00:00:00:00:01")) == 0 &&
              sh(in_b("ip link set vf1 address 02:00:00:00:00:02")) == 0 && sh(in_a("ip link set vf0 up")) == 0 &&
              sh(in_a("ip link set lo up")) == 0 &&
              sh(in_b("ip addr add 198.18.0.2/24 dev vf1")) == 0 && sh(in_b("ip link set vf1 up")) == 0 &&
              // Fixed neighbours and no IPv6: the daemon's side sends only
              // what a test sends, so its byte counter can be compared.
              sh(in_a("ip neigh replace 198.18.0.2 lladdr 02:00:00:00:00:02 dev vf0 nud permanent")) == 0 &&
              sh(in_b("ip neigh replace 198.18.0.1 lladdr 02:00:00:00:00:01 dev vf1 nud permanent")) == 0;
        for (const char* v : {"vf0", "vf1"})
            sh((v[2] == '0' ? in_a("") : in_b("")) + "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/" + v +
               "/disable_ipv6' 2>/dev/null");
    }
    ~NetnsPair()
    {
        sh("ip netns del " + a_ + " 2>/dev/null");
        sh("ip netns del " + b_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    const std::string& a() const { return a_; }
    std::string in_a(const std::string& cmd) const { return "ip netns exec " + a_ + " " + cmd; }
    std::string in_b(const std::string& cmd) const { return "ip netns exec " + b_ + " " + cmd; }

private:
    std::string a_, b_;
    bool ok_ = false;
};

flow_record read_record(const rtest::PrivateRoot& root, int modem = 1)
{
    std::string img = root.read_file(modem == 1 ? "/etc/exdisk/flow/m1flow.bin" : "/etc/exdisk/flow/m2flow.bin");
    return flow_record_decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(img.data()), img.size()));
}

// The bytes the kernel counted as sent on the daemon's side of the pair.
uint64_t kernel_tx_bytes(const NetnsPair& ns)
{
    FILE* p = ::popen(ns.in_a("cat /sys/class/net/vf0/statistics/tx_bytes").c_str(), "r");
    if (!p) return 0;
    unsigned long long v = 0;
    if (std::fscanf(p, "%llu", &v) != 1) v = 0;
    ::pclose(p);
    return v;
}

void send_datagrams(const NetnsPair& ns, int n)
{
    ASSERT_EQ(sh(ns.in_a("/usr/bin/python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         "[s.sendto(b'x'*1000,('198.18.0.2',9)) for _ in range(" + std::to_string(n) + ")]\"")),
              0);
}

// Waits until the saved history holds `want` sent bytes for the SIM.
bool wait_sent(const rtest::PrivateRoot& root, int modem, int sim, uint64_t want, uint64_t& got)
{
    for (int i = 0; i < 300; ++i) {
        flow_record r = read_record(root, modem);
        if (flow_record_valid(r)) {
            flow_value v;
            flow_tran(sim == 1 ? r.days[r.current].s1_sent : r.days[r.current].s2_sent, v);
            got = flow_bytes_of(v);
            if (got == want) return true;
        }
        ::usleep(100000);
    }
    return false;
}

TEST(FlowNetns, BytesOverAVethAreCountedInTheHistory)
{
    NetnsPair ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces need root";
    rtest::PrivateRoot root;
    root.nvram_set("flow_matrix_enable", "1");
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("w1_wan_proto", "lte");
    root.nvram_set("modem_w26", "lte");
    root.nvtmp_set("cur_wan", "1");
    root.nvtmp_set("wan_iface", "vf0");
    root.nvtmp_set("modem_w22", "2");

    rtest::Program flow(root, "/usr/sbin/ip");
    flow.wrapped(false);
    // ip execs the daemon itself: a cross-built one needs the emulator in front.
    std::vector<std::string> args{"netns", "exec", ns.a()};
    if (const char* w = std::getenv("ROUTER_EXEC_WRAPPER")) {
        std::istringstream words(w);
        for (std::string word; words >> word;) args.push_back(word);
    }
    args.push_back(rtest::binary_path("flow"));
    flow.args(args);
    flow.env("ROUTER_TIME_SCALE", "0.05");
    flow.start();
    ASSERT_TRUE(root.wait_log("M1 edisk init success", 20000)) << root.messages();
    ASSERT_TRUE(root.wait_log("store cur flow base", 20000)) << root.messages();

    // 200 datagrams of 1000 bytes from the daemon's side.
    ASSERT_EQ(sh(ns.in_a("/usr/bin/python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         "[s.sendto(b'x'*1000,('198.18.0.2',9)) for _ in range(200)]\"")),
              0);
    bool counted = false;
    flow_record r;
    for (int i = 0; i < 300 && !counted; ++i) {
        r = read_record(root);
        flow_value sent;
        if (flow_record_valid(r)) {
            flow_tran(r.days[r.current].s1_sent, sent);
            counted = sent.gib == 0 && sent.bytes >= 200u * 1000u;
        }
        if (!counted) ::usleep(100000);
    }
    EXPECT_TRUE(counted) << root.messages();
    EXPECT_LT(r.days[r.current].s1_sent, 200u * 1100u);  // nothing counted twice
    EXPECT_EQ(r.days[r.current].s2_sent, 0u);
}

// A SIM change and then a modem change on the same interface, its counters
// growing throughout: each target is charged exactly the bytes the kernel
// counted while it carried the WAN.
TEST(FlowNetns, SimAndModemChangesChargeEachTargetTheKernelsBytes)
{
    NetnsPair ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces need root";
    rtest::PrivateRoot root;
    root.nvram_set("flow_matrix_enable", "1");
    root.nvram_set("flow_duratm", "2");
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("w1_wan_proto", "lte");
    root.nvram_set("w2_wan_proto", "lte2");
    root.nvram_set("modem_w26", "lte");
    root.nvram_set("modem2_w27", "lte2");
    root.nvtmp_set("wiremo", "2");
    root.nvtmp_set("cur_wan", "1");
    root.nvtmp_set("wan_iface", "vf0");
    root.nvtmp_set("modem_w22", "2");
    root.nvtmp_set("modem2_w22", "2");

    rtest::Program flow(root, "/usr/sbin/ip");
    flow.wrapped(false);
    std::vector<std::string> args{"netns", "exec", ns.a()};
    if (const char* w = std::getenv("ROUTER_EXEC_WRAPPER")) {
        std::istringstream words(w);
        for (std::string word; words >> word;) args.push_back(word);
    }
    args.push_back(rtest::binary_path("flow"));
    flow.args(args);
    flow.env("ROUTER_TIME_SCALE", "0.05");
    flow.start();
    ASSERT_TRUE(root.wait_log("store cur flow base", 20000)) << root.messages();

    const uint64_t t0 = kernel_tx_bytes(ns);
    send_datagrams(ns, 200);
    const uint64_t t1 = kernel_tx_bytes(ns);
    ASSERT_GE(t1 - t0, 200u * 1000u);
    uint64_t got = 0;
    EXPECT_TRUE(wait_sent(root, 1, 1, t1 - t0, got)) << got << " of " << t1 - t0;

    root.nvtmp_set("modem_w22", "3");  // modem 1 moved to SIM 2
    ASSERT_TRUE(root.wait_log("M1-SIM1->M1-SIM2", 20000)) << root.messages();
    send_datagrams(ns, 50);
    const uint64_t t2 = kernel_tx_bytes(ns);
    EXPECT_TRUE(wait_sent(root, 1, 2, t2 - t1, got)) << got << " of " << t2 - t1;

    root.nvtmp_set("cur_wan", "2");  // WAN 2 on modem 2, its SIM 1
    ASSERT_TRUE(root.wait_log("M1-SIM2->M2-SIM1", 20000)) << root.messages();
    send_datagrams(ns, 30);
    const uint64_t t3 = kernel_tx_bytes(ns);
    EXPECT_TRUE(wait_sent(root, 2, 1, t3 - t2, got)) << got << " of " << t3 - t2;
    // The earlier targets kept exactly theirs.
    EXPECT_TRUE(wait_sent(root, 1, 1, t1 - t0, got)) << got;
    EXPECT_TRUE(wait_sent(root, 1, 2, t2 - t1, got)) << got;
}

}  // namespace
