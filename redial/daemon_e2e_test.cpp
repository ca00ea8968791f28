// The real daemon under a private root on a fast clock: a WAN link up, IPsec
// enabled and never established, so every full pass runs the IPsec status
// command.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Pid of the forked daemon (argv[0] ends in "redial"), or -1.
int daemon_pid(const rtest::PrivateRoot& root)
{
    for (int pid : root.processes()) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
        std::string argv0;
        std::getline(f, argv0, '\0');
        if (argv0.size() >= 6 && argv0.compare(argv0.size() - 6, 6, "redial") == 0) return pid;
    }
    return -1;
}

// Children of pid that have ended and were never reaped.
int zombies_of(int pid)
{
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(st, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        n += ppid == pid && state == 'Z';
    }
    ::closedir(d);
    return n;
}

int count_lines(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const auto& l : lines) n += l == text;
    return n;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(RedialDaemon, IpsecStatusLeavesNoZombieAndSigintIsIgnored)
{
    rtest::PrivateRoot root;
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("dial_demand", "1");
    root.nvram_set("w1_wan_proto", "lte");
    root.nvram_set("w2_wan_proto", "disabled");
    root.nvram_set("w1_kponfailsw", "3");
    root.nvram_set("ipsec_conns", "c1,1,tunnel,client,a,b,c,d,10.1.2.0/24,e,f");
    root.nvtmp_set("ipsec_link", "1");
    root.nvtmp_set("wiremo", "0");
    root.write_file("/tmp/.wan1_up", "1");
    root.write_file("/proc/net/route", "Iface\tDestination\tGateway\tFlags\nusb0\t00000000\t0100A8C0\t0003\n");
    root.add_standin("ipsec", "echo whack-out; echo whack-err >&2\n");

    rtest::Program redial(root, rtest::binary_path("redial"));
    redial.env("ROUTER_TIME_SCALE", "0.01");
    ASSERT_TRUE(redial.start());
    ASSERT_TRUE(root.wait_log("Link set to WAN1", 20000)) << root.messages();
    ASSERT_TRUE(wait_for([&] { return count_lines(root.commands(), "ipsec whack --status") >= 30; }, 60000));
    int pid = daemon_pid(root);
    ASSERT_GT(pid, 0);
    // A child may be caught between its exit and the daemon's wait; what
    // must not happen is one left behind per pass.
    EXPECT_TRUE(wait_for([&] { return zombies_of(pid) == 0; }, 10000));

    // An interrupt does not end the daemon: its passes go on.
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int before = count_lines(root.commands(), "ipsec whack --status");
    EXPECT_TRUE(wait_for([&] { return count_lines(root.commands(), "ipsec whack --status") >= before + 10; }, 60000));
    EXPECT_EQ(daemon_pid(root), pid);
    EXPECT_TRUE(wait_for([&] { return zombies_of(pid) == 0; }, 10000));

    // The status command's output reaches neither of the daemon's streams.
    EXPECT_EQ(redial.out().find("whack"), std::string::npos) << redial.out();
    EXPECT_EQ(redial.err().find("whack"), std::string::npos) << redial.err();
}

}  // namespace
