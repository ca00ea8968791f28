// The probes on real packets: two network namespaces joined by a veth pair
// (198.18.0.1 and .2).  Each probe runs in a child process moved into the
// first namespace.  Needs root (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

public:
    // Forks a child that enters namespace ns and runs fn; its pid.
    template <class F>
    static pid_t spawn_in(const std::string& ns, F fn)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) < 0) ::_exit(100);
            ::_exit(fn() + 10);
        }
        return pid;
    }

protected:
    // Runs fn inside namespace a; its result, or -100 when it did not end
    // within timeout_ms (it is killed then).
    template <class F>
    int in_a(F fn, int timeout_ms = 600000)
    {
        pid_t pid = spawn_in(a, fn);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int st = 0;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                return -100;
            }
            ::usleep(20000);
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) - 10 : -100;
    }
};

// A peer in namespace b that takes the traceroute probes on their UDP ports
// (so its kernel stays silent) and answers with ICMP messages it builds
// itself, the way a router on the path or a hostile host would.
struct Answerer {
    int type = 3, code = 1;
    int repeat_ms = 0;     // > 0: answer the latest probe again and again, this often
    int only_ttl = 0;      // > 0: answer only probes sent with this TTL
    pid_t pid = -1;
    int ttls[2] = {-1, -1};  // pipe: the TTL of every probe seen, one byte each

    static uint16_t cksum(const uint8_t* p, size_t n) { return inet_cksum(p, n); }

    int run(int ready_fd) const
    {
        std::vector<pollfd> ports;
        for (int seq = 1; seq <= TRACERT_PROBES; ++seq) {
            int u = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(TRACERT_PORT + seq));
            if (u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return 1;
            ports.push_back(pollfd{u, POLLIN, 0});
        }
        int icmp = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (icmp < 0) return 1;
        if (::write(ready_fd, "R", 1) != 1) return 1;
        bool have = false;
        uint8_t msg[8 + 32] = {};  // the quote: IP header + 12 bytes, as routers send
        sockaddr_in prober{};
        auto send_answer = [&] {
            msg[2] = msg[3] = 0;
            uint16_t c = cksum(msg, sizeof msg);
            std::memcpy(msg + 2, &c, 2);
            ::sendto(icmp, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&prober), sizeof prober);
        };
        for (;;) {
            int r = ::poll(ports.data(), ports.size(), repeat_ms > 0 && have ? repeat_ms : -1);
            if (r == 0) {
                send_answer();
                continue;
            }
            for (size_t i = 0; i < ports.size(); ++i) {
                if (!(ports[i].revents & POLLIN)) continue;
                uint8_t data[64];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(ports[i].fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 2) continue;
                int ttl = data[1];
                uint8_t t = static_cast<uint8_t>(ttl);
                if (::write(ttls[1], &t, 1) != 1) return 1;
                if (only_ttl && ttl != only_ttl) continue;
                // type, code, checksum, 4 unused; the probe's IP header; 8 bytes of UDP
                std::memset(msg, 0, sizeof msg);
                msg[0] = static_cast<uint8_t>(type);
                msg[1] = static_cast<uint8_t>(code);
                uint8_t* ip = msg + 8;
                ip[0] = 0x45;
                ip[3] = 40;
                ip[8] = 1;
                ip[9] = 17;
                std::memcpy(ip + 12, &from.sin_addr, 4);
                inet_pton(AF_INET, "198.18.0.2", ip + 16);
                std::memcpy(ip + 20, &from.sin_port, 2);
                uint16_t dport = htons(static_cast<uint16_t>(TRACERT_PORT + 1 + i));
                std::memcpy(ip + 22, &dport, 2);
                ip[25] = 20;
                prober = sockaddr_in{};
                prober.sin_family = AF_INET;
                prober.sin_addr = from.sin_addr;
                have = true;
                send_answer();
            }
        }
    }

    bool start(const std::string& ns)
    {
        int ready[2];
        if (::pipe(ready) < 0 || ::pipe2(ttls, O_NONBLOCK) < 0) return false;
        pid = Namespaces::spawn_in(ns, [&] { return run(ready[1]); });
        ::close(ready[1]);
        char c = 0;
        bool ok = ::read(ready[0], &c, 1) == 1 && c == 'R';
        ::close(ready[0]);
        ::close(ttls[1]);
        return ok;
    }
    std::vector<int> seen() const
    {
        std::vector<int> out;
        uint8_t b;
        while (::read(ttls[0], &b, 1) == 1) out.push_back(b);
        return out;
    }
    ~Answerer()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (ttls[0] >= 0) ::close(ttls[0]);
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

// Started with another real user, the ping keeps only its raw socket and
// runs on as that user.
TEST_F(Namespaces, EchoDropsToTheRealUser)
{
    int r = in_a([] {
        if (::setresuid(65534, 0, 0) != 0) return 50;
        int answered = kpline_ping(nullptr, "rv0", 1, 3, "198.18.0.2");
        uid_t ru, eu, su;
        if (::getresuid(&ru, &eu, &su) != 0) return 51;
        return answered * 10 + (ru == 65534 && eu == 65534 && su == 65534 ? 1 : 0);
    });
    EXPECT_EQ(r, 11) << "tens: the answer, units: every user id dropped";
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

// Which unreachable codes end the traceroute probe and which do not.  The
// peer repeats its answer for as long as the probe waits: a code that keeps
// the probe waiting must still not hold it past its whole plan.
TEST_F(Namespaces, TracerouteAnswerCodesAndTheCapOfThePlan)
{
    constexpr int kWaitMs = 200;
    constexpr int kPlanMs = TRACERT_PROBES * kWaitMs;
    struct Case {
        const char* what;
        int type, code;
        int want;
    } cases[] = {
        {"network unreachable (!N)", 3, 0, 0},
        {"host unreachable (!H)", 3, 1, 0},
        {"source route failed (!S)", 3, 5, 0},
        {"unlisted code", 3, 9, 0},
        {"protocol unreachable (!P)", 3, 2, 1},
        {"port unreachable", 3, 3, 1},
        {"fragmentation needed (!F)", 3, 4, 1},
        {"time exceeded", 11, 0, 1},
    };
    for (const auto& c : cases) {
        Answerer peer;
        peer.type = c.type;
        peer.code = c.code;
        peer.repeat_ms = kWaitMs / 4;
        ASSERT_TRUE(peer.start(b)) << c.what;
        auto t0 = std::chrono::steady_clock::now();
        int r = in_a([] { return tracert_run("rv0", "198.18.0.2", kWaitMs); }, 30000);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r, c.want) << c.what << " (-100: still waiting after 30 s)";
        if (c.want == 0) {
            // Held (on its first probe unless the machine stalls longer than
            // a wait) and let go when the plan is over.
            EXPECT_GE(ms, kPlanMs - 50) << c.what;
            EXPECT_LT(peer.seen().size(), static_cast<size_t>(TRACERT_PROBES)) << c.what;
        } else {
            EXPECT_EQ(peer.seen().size(), 1u) << c.what;  // the first answer ends it
        }
    }
}

// The plan: three probes each for TTL 8 down to 3; a path that answers only
// a probe of TTL 3 still passes, on the sixteenth probe.
TEST_F(Namespaces, TraceroutePlanReachesTtlThree)
{
    Answerer peer;
    peer.type = 11;
    peer.code = 0;
    peer.only_ttl = 3;
    ASSERT_TRUE(peer.start(b));
    EXPECT_EQ(in_a([] { return tracert_run("rv0", "198.18.0.2", 100); }, 60000), 1);
    EXPECT_EQ(peer.seen(), (std::vector<int>{8, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4, 4, 4, 3}));
}

}  // namespace
