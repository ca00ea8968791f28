// The daemon counting real traffic: two network namespaces joined by a veth
// pair, the daemon in the first one, datagrams sent across; the bytes must
// land in m1flow.bin.  Needs root (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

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
              sh(in_a("ip addr add 198.18.0.1/24 dev vf0")) == 0 && sh(in_a("ip link set vf0 up")) == 0 &&
              sh(in_a("ip link set lo up")) == 0 &&
              sh(in_b("ip addr add 198.18.0.2/24 dev vf1")) == 0 && sh(in_b("ip link set vf1 up")) == 0;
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

flow_record read_record(const rtest::PrivateRoot& root)
{
    std::string img = root.read_file("/etc/exdisk/flow/m1flow.bin");
    return flow_record_decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(img.data()), img.size()));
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

}  // namespace
