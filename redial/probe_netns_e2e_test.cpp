// The probes on real packets: two network namespaces joined by a veth pair
// (198.18.0.1 and .2).  Each probe runs in a child process moved into the
// first namespace.  Needs root (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "redial/probe.h"

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class Namespaces : public ::testing::Test {
protected:
    std::string a, b;
    bool ok = false;
    void SetUp() override
    {
        std::string id = std::to_string(::getpid());
        a = "rda" + id;
        b = "rdb" + id;
        ok = ::geteuid() == 0 && sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
             sh("ip link add rv0 netns " + a + " type veth peer name rv1 netns " + b) == 0 &&
             sh(in(a, "ip addr add 198.18.0.1/24 dev rv0")) == 0 && sh(in(a, "ip link set rv0 up")) == 0 &&
             sh(in(b, "ip addr add 198.18.0.2/24 dev rv1")) == 0 && sh(in(b, "ip link set rv1 up")) == 0 &&
             sh(in(b, "sysctl -w net.ipv4.icmp_ratelimit=0")) == 0 &&
             sh(in(a, "sysctl -w net.ipv4.icmp_ratelimit=0")) == 0;
        if (!ok) GTEST_SKIP() << "network namespaces need root";
    }
    void TearDown() override
    {
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
    static std::string in(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }

    // Runs fn inside namespace a; its result.
    template <class F>
    int in_a(F fn)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(("/var/run/netns/" + a).c_str(), O_RDONLY);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) < 0) ::_exit(100);
            ::_exit(fn() + 10);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) - 10 : -100;
    }
};

TEST_F(Namespaces, EchoAnsweredAndIgnored)
{
    EXPECT_EQ(in_a([] { return kpline_ping(nullptr, "rv0", 1, 3, "198.18.0.2"); }), 1);
    ASSERT_EQ(sh(in(b, "sysctl -w net.ipv4.icmp_echo_ignore_all=1")), 0);
    EXPECT_EQ(in_a([] { return kpline_ping(nullptr, "rv0", 1, 1, "198.18.0.2"); }), 0);
    // No route to the host: nothing comes back either.
    EXPECT_EQ(in_a([] { return kpline_ping(nullptr, "rv0", 1, 1, "203.0.113.7"); }), 0);
}

TEST_F(Namespaces, TracerouteAnswers)
{
    // The destination itself: port unreachable.
    EXPECT_EQ(in_a([] { return kpline_tracert("rv0", 1, 3, "198.18.0.2"); }), 1);
    // A routing loop between b and a third router c behind it: the probe
    // circles until its TTL runs out and that router says time exceeded.
    std::string c = "rdc" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + c), 0);
    bool made = sh("ip link add rv2 netns " + b + " type veth peer name rv3 netns " + c) == 0 &&
                sh(in(b, "ip addr add 198.18.1.1/24 dev rv2")) == 0 && sh(in(b, "ip link set rv2 up")) == 0 &&
                sh(in(c, "ip addr add 198.18.1.2/24 dev rv3")) == 0 && sh(in(c, "ip link set rv3 up")) == 0 &&
                sh(in(a, "ip route add 198.18.5.0/24 via 198.18.0.2")) == 0 &&
                sh(in(b, "ip route add 198.18.5.0/24 via 198.18.1.2")) == 0 &&
                sh(in(c, "ip route add 198.18.5.0/24 via 198.18.1.1")) == 0 &&
                sh(in(c, "ip route add 198.18.0.0/24 via 198.18.1.1")) == 0 &&
                sh(in(b, "sysctl -w net.ipv4.ip_forward=1")) == 0 &&
                sh(in(c, "sysctl -w net.ipv4.ip_forward=1")) == 0 &&
                sh(in(c, "sysctl -w net.ipv4.icmp_ratelimit=0")) == 0;
    EXPECT_TRUE(made);
    if (made) {
        EXPECT_EQ(in_a([] { return kpline_tracert("rv0", 1, 3, "198.18.5.5"); }), 1);
    }
    sh("ip netns del " + c);
}

}  // namespace
