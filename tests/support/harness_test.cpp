/*
 * Tries the test kit on itself, with /bin/sh as the program under test and real pseudo-terminals
 * and loopback sockets. Scripts report back through captured output or files under $ROUTER_ROOT.
 * In each test that starts a program the root is declared first, so the program is stopped while
 * its root still exists.
 */
#include "tests/support/harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

bool gone(int pid)
{
    // Dead, or a zombie waiting for a parent that is not us.
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return true;
    // The state letter follows the command name, which may itself contain spaces or a ')', hence
    // the search from the right. In "42 (sleep) Z 1" the last ')' is at 9 and the letter at 11.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(int pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gone(pid);
}

TEST(Harness, ProgramRunsWithRootCapturedOutputAndArgv0)
{
    rtest::PrivateRoot root;
    rtest::Program p(root, "/bin/sh");
    p.argv0("ttypanel")
        .env("EXTRA", "x1")
        .args({"-c", "echo out:$ROUTER_ROOT:$EXTRA; echo err >&2; "
                     "tr '\\0' ' ' < /proc/$$/cmdline > \"$ROUTER_ROOT/tmp/argv\"; exit 7"});
    ASSERT_TRUE(p.start());
    int status = -1;
    ASSERT_TRUE(p.wait_exit(10000, &status));
    EXPECT_EQ(status, 7);
    EXPECT_EQ(p.out(), "out:" + root.dir() + ":x1\n");
    EXPECT_EQ(p.err(), "err\n");
    // /proc separates arguments with NULs, which tr turned into spaces; "ttypanel -c " is 12
    // characters.
    EXPECT_EQ(root.read_file("/tmp/argv").substr(0, 12), "ttypanel -c ");
}

TEST(Harness, WaitsForLogLinesFilesAndCommands)
{
    rtest::PrivateRoot root;
    rtest::Program p(root, "/bin/sh");
    p.args({"-c", "sleep 0.3; echo '6 QTXS1[1]: (1)Connect ok' >> \"$ROUTER_ROOT/var/log/messages\"; "
                  "echo 'kill -USR1 1' >> \"$ROUTER_ROOT/var/log/commands\"; : > \"$ROUTER_ROOT/tmp/.dtu_st\""});
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(root.wait_log("(1)Connect ok", 10000));
    EXPECT_TRUE(root.wait_log_regex("QTXS1\\[[0-9]+\\]: \\(1\\)Connect", 10000));
    EXPECT_TRUE(root.wait_command("kill -USR1 1", 10000));
    EXPECT_TRUE(root.wait_file("/tmp/.dtu_st", 10000));
    EXPECT_FALSE(root.wait_log("never written", 100));
    EXPECT_EQ(root.commands(), (std::vector<std::string>{"kill -USR1 1"}));
}

TEST(Harness, TeardownKillsForkedDaemonsOfTheRoot)
{
    int in_group = -1, escaped = -1;
    std::string dir;
    {
        rtest::PrivateRoot root;
        dir = root.dir();
        rtest::Program p(root, "/bin/sh");
        // A daemon that forks twice, and one that leaves the session.
        p.args({"-c", "(sleep 300 & echo $! > \"$ROUTER_ROOT/tmp/a\") ; "
                      "setsid sh -c 'echo $$ > \"$ROUTER_ROOT/tmp/b.tmp\"; mv \"$ROUTER_ROOT/tmp/b.tmp\" \"$ROUTER_ROOT/tmp/b\"; exec sleep 300' & "
                      "exit 0"});
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.wait_exit(10000));
        // b appears by rename, so it is complete once it exists. a needs no wait: the subshell
        // writing it ends before the starter exits.
        ASSERT_TRUE(root.wait_file("/tmp/b", 10000));
        in_group = std::atoi(root.read_file("/tmp/a").c_str());
        escaped = std::atoi(root.read_file("/tmp/b").c_str());
        ASSERT_GT(in_group, 0);
        ASSERT_GT(escaped, 0);
        // A process in the middle of its exec may briefly not show its
        // environment: look again until both are seen.
        size_t seen = 0;
        for (int i = 0; i < 500 && (seen = root.processes().size()) != 2u; i++) usleep(10000);
        // The starter and its subshell have ended, which leaves the sleep in the starter's group
        // and the one in a session of its own.
        EXPECT_EQ(seen, 2u);
    }
    // At the end of the scope the Program kills its group's leftover, then the root finds the
    // escaped one by its environment.
    EXPECT_TRUE(wait_gone(in_group, 5000));
    EXPECT_TRUE(wait_gone(escaped, 5000));
    EXPECT_NE(::access(dir.c_str(), F_OK), 0);
}

TEST(Harness, ExecWrapperIsPutInFront)
{
    rtest::PrivateRoot root;
    ::setenv("ROUTER_EXEC_WRAPPER", "env WRAPPED=yes", 1);
    rtest::Program p(root, "/bin/sh");
    p.wrapped(true).argv0("ttypanel").args({"-c", "echo $WRAPPED ${0##*/}"});
    // The machine's own tools are never wrapped by default.
    rtest::Program native(root, "/bin/sh");
    native.args({"-c", "echo ${WRAPPED:-native}"});
    bool started = p.start() && native.start();
    ::unsetenv("ROUTER_EXEC_WRAPPER");
    // Asserted only after the variable is gone: a failing ASSERT returns at once and would leave
    // it set for later tests.
    ASSERT_TRUE(started);
    ASSERT_TRUE(p.wait_exit(10000));
    ASSERT_TRUE(native.wait_exit(10000));
    EXPECT_EQ(p.out(), "yes ttypanel\n");
    EXPECT_EQ(native.out(), "native\n");
}

TEST(Harness, StoresAreSeededUnderTheRoot)
{
    rtest::PrivateRoot root;
    ASSERT_EQ(root.nvram_set("dtu_clientmode", "1,3,1.2.3.4,5001,10,,,,0,0;"), 0);
    ASSERT_EQ(root.nvtmp_set("serial_data", "/dev/ttyS1"), 0);
    EXPECT_EQ(root.nvram_get("dtu_clientmode"), "1,3,1.2.3.4,5001,10,,,,0,0;");
    EXPECT_EQ(root.nvtmp_get("serial_data"), "/dev/ttyS1");
    // nvram and nvtmp are separate stores, so a key set in one is not seen in the other.
    EXPECT_EQ(root.nvram_get("serial_data"), "");
    rtest::PrivateRoot other;
    EXPECT_EQ(other.nvram_get("dtu_clientmode"), "");
}

TEST(Harness, PtyAndLoopbackPeers)
{
    rtest::Pty pty;
    int slave = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The explicit length keeps the final NUL, and the CR and LF must arrive unchanged, as a raw
    // line passes them.
    ASSERT_TRUE(pty.write(std::string("\x68\x0d\x0a\x00", 4)));
    char buf[8];
    ASSERT_EQ(::read(slave, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\x68\x0d\x0a\x00", 4));
    ASSERT_EQ(::write(slave, "abc", 3), 3);
    rtest::bytes got;
    ASSERT_TRUE(pty.read_exact(got, 3, 5000));
    EXPECT_EQ(rtest::to_string(got), "abc");
    EXPECT_TRUE(pty.read_for(50).empty());
    ::close(slave);

    rtest::TcpListener srv;
    rtest::Conn client = rtest::tcp_connect(srv.port(), 5000);
    ASSERT_TRUE(client.valid());
    rtest::Conn server = srv.accept(5000);
    ASSERT_TRUE(server.valid());
    std::string big(200000, 'z');
    // 200000 bytes may not fit in the socket buffers, so send() could block until the server side
    // reads.
    std::thread writer([&] { client.send(big); });
    ASSERT_TRUE(server.read_exact(got, big.size(), 10000));
    writer.join();
    EXPECT_EQ(rtest::to_string(got), big);
    // big was read in full, so nothing is left and this must time out; the call also clears got,
    // hence the comparison before it.
    EXPECT_FALSE(server.read_exact(got, 1, 100));
    client.close();
    EXPECT_TRUE(server.closed(5000));
    EXPECT_FALSE(srv.accept(100).valid());

    rtest::UdpPeer a, b;
    ASSERT_TRUE(a.send_to(b.port(), rtest::to_bytes("ping")));
    int from = 0;
    EXPECT_EQ(rtest::to_string(b.recv(5000, &from)), "ping");
    EXPECT_EQ(from, a.port());
    EXPECT_TRUE(b.recv(50).empty());
    EXPECT_GT(rtest::free_tcp_port(), 0);
}

}  // namespace
