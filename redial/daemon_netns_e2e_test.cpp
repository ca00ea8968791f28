// The real daemon in a network namespace with a peer namespace's kernel
// answering its keep-online pings (198.18.0.1 on rv0, the peer 198.18.0.2).
// Needs root (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Runs the command through the shell with its output dropped; the result is 0 only when the
// command succeeded.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two network namespaces joined by a veth pair: the daemon runs in the first, and the kernel of
// the second answers its pings. Check ok() before using them, since setup can stop half way.
class PeerNamespaces {
public:
    PeerNamespaces()
    {
        // The process id in the names keeps test processes running side by side from colliding.
        std::string id = std::to_string(::getpid());
        a_ = "rdda" + id;
        b_ = "rddb" + id;
        // The chain stops at the first failure. The root check comes first, so an unprivileged run
        // creates nothing.
        ok_ = ::geteuid() == 0 && sh("ip netns add " + a_) == 0 && sh("ip netns add " + b_) == 0 &&
              sh("ip link add rv0 netns " + a_ + " type veth peer name rv1 netns " + b_) == 0 &&
              sh(in_a("ip addr add 198.18.0.1/24 dev rv0")) == 0 && sh(in_a("ip link set rv0 up")) == 0 &&
              sh(in_b("ip addr add 198.18.0.2/24 dev rv1")) == 0 && sh(in_b("ip link set rv1 up")) == 0 &&
              sh(in_b("sysctl -w net.ipv4.icmp_ratelimit=0")) == 0;
    }
    ~PeerNamespaces()
    {
        // This also runs after a partial setup; deleting a namespace that was never made just
        // fails, and the result is ignored.
        sh("ip netns del " + a_);
        sh("ip netns del " + b_);
    }
    bool ok() const { return ok_; }
    const std::string& a() const { return a_; }
    std::string in_a(const std::string& cmd) const { return "ip netns exec " + a_ + " " + cmd; }
    std::string in_b(const std::string& cmd) const { return "ip netns exec " + b_ + " " + cmd; }

    // Echo requests the peer's kernel has taken in (Icmp InEchos).
    long peer_echoes() const
    {
        // The kernel prints two "Icmp:" lines, the column names and then the values, so a counter
        // is found by its name's position in the first. A failure gives -1, which cannot pass for
        // a count of 0.
        FILE* p = ::popen(in_b("cat /proc/net/snmp").c_str(), "r");
        if (!p) return -1;
        std::vector<std::vector<std::string>> icmp;
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            // The whole word is compared, so the "IcmpMsg:" lines are left out.
            if (!w.empty() && w[0] == "Icmp:") icmp.push_back(w);
        }
        ::pclose(p);
        if (icmp.size() < 2) return -1;
        for (size_t i = 0; i < icmp[0].size() && i < icmp[1].size(); ++i)
            if (icmp[0][i] == "InEchos") return std::atol(icmp[1][i].c_str());
        return -1;
    }

private:
    std::string a_, b_;
    bool ok_ = false;
};

// Without its interface key the link is not probed at all; with it the
// peer's answers keep the link, and its silence makes the link count as
// down.
TEST(RedialNetns, KeepOnlinePingDecidesTheLink)
{
    // Declared first and so destroyed last: the namespaces outlive the program object started
    // inside them.
    PeerNamespaces ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces need root";
    rtest::PrivateRoot root;
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("dial_demand", "1");
    root.nvram_set("w1_wan_proto", "eth");
    root.nvram_set("w2_wan_proto", "disabled");
    root.nvram_set("w1_kponm", "2");
    root.nvram_set("w1_kponivl", "1");
    root.nvram_set("w1_kponfailsw", "1");
    root.nvram_set("w1_kponfst", "198.18.0.2");
    root.nvram_set("w1_kponsec", "");
    root.nvtmp_set("wiremo", "0");
    root.write_file("/tmp/.wan1_up", "1");
    root.write_file("/proc/net/route", "Iface\tDestination\tGateway\tFlags\nrv0\t00000000\t020012C6\t0003\n");

    // The program started is ip itself, which enters the namespace and then runs the daemon. An
    // exec wrapper must therefore stand after "netns exec", directly before the daemon's path, and
    // not before ip.
    rtest::Program redial(root, "/usr/sbin/ip");
    redial.wrapped(false);
    std::vector<std::string> args{"netns", "exec", ns.a()};
    if (const char* w = std::getenv("ROUTER_EXEC_WRAPPER")) {
        std::istringstream words(w);
        for (std::string word; words >> word;) args.push_back(word);
    }
    args.push_back(rtest::binary_path("redial"));
    redial.args(args);
    redial.env("ROUTER_TIME_SCALE", "0.05");
    ASSERT_TRUE(redial.start());

    ASSERT_TRUE(root.wait_log("Link set to WAN1", 30000)) << root.messages();
    // The text must match the log call in keeponline_ok letter for letter. That call returns
    // before any probe, hence the zero echo count.
    ASSERT_TRUE(root.wait_log("kpon param emtpy", 30000)) << root.messages();
    EXPECT_EQ(ns.peer_echoes(), 0);
    EXPECT_EQ(root.messages().find("Kpon:"), std::string::npos);

    // Set while the daemon runs, so a later pass has to pick it up without a restart.
    root.nvtmp_set("w1_wan_iface", "rv0");
    // With 5 probes a majority is 3, so the third answer ends the test.
    ASSERT_TRUE(root.wait_log("Kpon:rv0 198.18.0.2[198.18.0.2] success(s:3/5)", 60000)) << root.messages();
    EXPECT_GE(ns.peer_echoes(), 3);

    // The peer stops answering but its interface stays up, so only the ping test can notice.
    ASSERT_EQ(sh(ns.in_b("sysctl -w net.ipv4.icmp_echo_ignore_all=1")), 0);
    ASSERT_TRUE(root.wait_log("Kpon:rv0 198.18.0.2[198.18.0.2] fail(f:3/5)", 90000)) << root.messages();
    // The second link is disabled, which leaves nothing to switch to.
    EXPECT_TRUE(root.wait_log("Not found link to switch", 30000)) << root.messages();
    EXPECT_TRUE(root.wait_command("stopservice wan1", 30000));
}

}  // namespace
