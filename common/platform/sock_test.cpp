/*
 * Drives the socket helpers against the real kernel over loopback, then checks the ownership rules
 * of unique_fd on a pipe. Sockets enters a private root before each of its tests, so log lines
 * land in a messages file the tests can read back and empty. Each helper gets kTexts, whose lines
 * name the step that failed. A test therefore checks return value, errno and log together, or
 * searches for the common "T " to show that nothing was logged.
 */
#include "common/platform/sock.h"

#include "common/platform/unique_fd.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>

namespace {

// No two texts are alike, so a logged line points to one step. %d takes the errno number: a bind
// refused with EINVAL reads "T bind 22".
const sock_texts kTexts = {
    .socket = {"T socket %d"},
    .reuseaddr = {"T reuseaddr %d"},
    .bad_addr = {"T bad addr"},
    .bind = {"T bind %d"},
    .listen = {"T listen %d"},
    .nonblock = {"T nonblock %d"},
    .connect = {"T connect %d"},
    .so_error_call = {"T getsockopt error %d"},
    .so_error = {"T getsockopt err %d"},
    .accept = {"T accept %d"},
    .keepalive = {"T keepalive"},
    .keepidle = {"T keepidle"},
    .keepintvl = {"T keepintvl"},
    .keepcnt = {"T keepcnt"},
};

class Sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
    }
    // Matches any part of the log, so a line given without its number, such as "T bind ", fits
    // every errno.
    bool logged(const std::string& line) const { return root.messages().find(line) != std::string::npos; }

    // Takes the port in host order and stores it in network order. The cast keeps 16 bits, so
    // callers must pass a port within 0 to 65535.
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    // A nonblocking connect makes the socket writable when it ends, whether it succeeded or
    // failed. True therefore means only that sock_connect_result can now be asked; a timeout after
    // 5 seconds or a poll error gives false.
    static bool wait_writable(int fd)
    {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 5000) == 1;
    }
    static bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

    rtest::PrivateRoot root;
};

TEST_F(Sockets, TcpListenConnectCompleteAccept)
{
    sockaddr_in where{};
    unique_fd srv(sock_listen({.bind_addr = "127.0.0.1", .any_port = true, .nonblock = true}, kTexts, &where));
    ASSERT_TRUE(srv);
    int port = sock_local_port(srv.get());
    ASSERT_GT(port, 0);
    EXPECT_EQ(ntohs(where.sin_port), port);
    EXPECT_EQ(where.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(nonblocking(srv.get()));
    // -2 sets an empty queue apart from a real failure, -1. The listener has to be nonblocking
    // here, or this accept would wait forever.
    EXPECT_EQ(sock_accept(srv.get(), nullptr, true, kTexts), -2);  // nothing waits: quiet

    sockaddr_in local{};
    unique_fd c(sock_connect({.peer = loopback(port), .bind = true, .bind_addr = "127.0.0.1"}, kTexts, &local));
    ASSERT_TRUE(c);
    EXPECT_TRUE(nonblocking(c.get()));
    ASSERT_TRUE(wait_writable(c.get()));
    EXPECT_EQ(sock_connect_result(c.get(), kTexts), 0);

    sockaddr_in peer{};
    pollfd p{srv.get(), POLLIN, 0};
    // The accept below does not wait either, so without this poll it could run too early and
    // return -2.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    unique_fd a(sock_accept(srv.get(), &peer, true, kTexts));
    ASSERT_TRUE(a);
    EXPECT_TRUE(nonblocking(a.get()));
    // Both ports are in network order, so they compare without conversion. Equality shows that the
    // accepted connection is the one c opened.
    EXPECT_EQ(peer.sin_port, local.sin_port);
    EXPECT_EQ(::send(c.get(), "hi", 2, MSG_NOSIGNAL), 2);
    char buf[4];
    pollfd pa{a.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pa, 1, 5000), 1);
    EXPECT_EQ(::recv(a.get(), buf, sizeof buf, 0), 2);
    // Covers the whole test, including the early accept that found nothing.
    EXPECT_EQ(root.messages().find("T "), std::string::npos);
}

TEST_F(Sockets, RefusedConnectIsFoundBySoErrorAndLogged)
{
    // A port that was just free: bound, then closed again.
    int port;
    {
        unique_fd tmp(sock_listen({.bind_addr = "127.0.0.1", .any_port = true}, kTexts));
        ASSERT_TRUE(tmp);
        // Read while tmp still holds the port. The descriptor closes at the end of this block,
        // which leaves the port without a listener.
        port = sock_local_port(tmp.get());
    }
    unique_fd c(sock_connect({.peer = loopback(port)}, kTexts));
    // A descriptor comes back although nobody listens: the connect is only under way, and its
    // refusal shows up later through SO_ERROR.
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_writable(c.get()));
    EXPECT_EQ(sock_connect_result(c.get(), kTexts), -1);
    // Saved at once, because the checks and string building that follow may change errno.
    const int err = errno;
    EXPECT_NE(err, 0);
#if !defined(__mips__)
    // qemu's user mode hands SO_ERROR over in the build machine's numbering.
    EXPECT_EQ(err, ECONNREFUSED);
#endif
    EXPECT_TRUE(logged("T getsockopt err " + std::to_string(err)));
}

TEST_F(Sockets, EachFailingStepLogsItsOwnLine)
{
    unique_fd held(sock_listen({.bind_addr = "127.0.0.1", .any_port = true, .reuseaddr = false}, kTexts));
    ASSERT_TRUE(held);
    const int busy = sock_local_port(held.get());
    // 65536 cut to 16 bits would be 0, which the kernel takes as "choose a port", so the range
    // must be checked before the cast. The busy port's line omits its number because EADDRINUSE
    // differs between processors, while EINVAL is 22.
    struct {
        const char* what;
        sock_listen_opts o;
        const char* line;
        int err;
    } cases[] = {
        {"port 0 without any_port", {.port = 0}, "T bind 22", EINVAL},
        {"port beyond 65535", {.port = 65536}, "T bind 22", EINVAL},
        {"negative port", {.type = SOCK_DGRAM, .port = -1}, "T bind 22", EINVAL},
        {"not a dotted address", {.bind_addr = "localhost", .port = 1000}, "T bad addr", EINVAL},
        {"empty address", {.bind_addr = "", .port = 1000}, "T bad addr", EINVAL},
        {"port in use", {.bind_addr = "127.0.0.1", .port = busy, .reuseaddr = false}, "T bind ", EADDRINUSE},
    };
    for (const auto& c : cases) {
        // Several cases expect "T bind 22"; without emptying the log, a line from an earlier case
        // would satisfy a later one.
        root.write_file("/var/log/messages", "");
        // Keeps an EINVAL left by the previous case from passing for this one's.
        errno = 0;
        EXPECT_EQ(sock_listen(c.o, kTexts), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << ": " << root.messages();
    }
    root.write_file("/var/log/messages", "");
    sockaddr_in nowhere = loopback(9);
    // This call and the next fail while setting up the local end, so the peer is never contacted.
    // Their expected lines differ, so the log need not be emptied between them.
    EXPECT_EQ(sock_connect({.peer = nowhere, .bind = true, .bind_addr = "no address"}, kTexts), -1);
    EXPECT_TRUE(logged("T bad addr"));
    EXPECT_EQ(sock_connect({.peer = nowhere, .bind = true, .bind_port = 70000}, kTexts), -1);
    EXPECT_TRUE(logged("T bind 22"));
    // A step without a line fails quietly.
    root.write_file("/var/log/messages", "");
    EXPECT_EQ(sock_listen({.port = 0}, sock_texts{}), -1);
    EXPECT_EQ(root.messages(), "");
}

TEST_F(Sockets, UdpListenAndConnectedClient)
{
    unique_fd srv(sock_listen({.type = SOCK_DGRAM, .bind_addr = "127.0.0.1", .any_port = true}, kTexts));
    ASSERT_TRUE(srv);
    sockaddr_in local{};
    // Connecting a datagram socket sends nothing. It fixes the peer and the local port at once, so
    // there is no wait for writability and send needs no address.
    unique_fd c(sock_connect({.type = SOCK_DGRAM, .peer = loopback(sock_local_port(srv.get()))}, kTexts, &local));
    ASSERT_TRUE(c);
    EXPECT_NE(local.sin_port, 0);  // connect picked a local port
    EXPECT_EQ(::send(c.get(), "d", 1, 0), 1);
    char b;
    pollfd p{srv.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(srv.get(), &b, 1, 0), 1);
}

TEST_F(Sockets, KeepAliveSetsAllThreeTimesAndLogsEachFailure)
{
    unique_fd s(sock_listen({.bind_addr = "127.0.0.1", .any_port = true}, kTexts));
    ASSERT_TRUE(s);
    EXPECT_EQ(sock_keepalive(s.get(), 60, 15, 3, kTexts), 0);
    // v starts at -1, a value none of the checks expects, so a failed getsockopt shows up as a
    // mismatch.
    auto opt = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(s.get(), level, name, &v, &len);
        return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);

    // Not a socket: every option fails, each with its line.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // All four lines must appear, which shows that a failed option does not stop the ones after
    // it.
    EXPECT_EQ(sock_keepalive(fds[0], 60, 60, 3, kTexts), -1);
    for (const char* line : {"T keepalive", "T keepidle", "T keepintvl", "T keepcnt"})
        EXPECT_TRUE(logged(line)) << line;
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Sockets, ResolveDottedLookedUpAndFailed)
{
    sockaddr_in a{};
    // Starts nonzero so that the later check for 0 proves sock_resolve wrote it.
    int err = -1;
    EXPECT_EQ(sock_resolve("10.1.2.3", 502, &a, &err), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(ntohs(a.sin_port), 502);
    EXPECT_EQ(err, 0);

    // 1 reports a name that was looked up, against 0 for a dotted address that needed no lookup.
    EXPECT_EQ(sock_resolve("localhost", 80, &a, &err), 1);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(a.sin_port), 80);

    EXPECT_EQ(sock_resolve("", 80, &a, &err), -1);
    EXPECT_NE(err, 0);
    // The address is good, so the port alone causes this failure.
    EXPECT_EQ(sock_resolve("10.1.2.3", 65536, &a, &err), -1);
    EXPECT_EQ(root.messages().find("T "), std::string::npos);  // the caller logs
}

TEST(UniqueFd, ClosesOnceAndHandsOn)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        unique_fd r(fds[0]);
        // The move empties r, leaving moved as the only owner to close the descriptor when the
        // block ends.
        unique_fd moved(std::move(r));
        EXPECT_FALSE(r);
        EXPECT_EQ(moved.get(), fds[0]);
        unique_fd w(fds[1]);
        // release gives up the number without closing it, so w's destructor leaves the write end
        // open.
        int raw = w.release();
        EXPECT_FALSE(w);
        EXPECT_EQ(raw, fds[1]);
    }
    // F_GETFD serves as a probe: it fails on a closed descriptor and changes nothing on an open
    // one.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by its owner
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // released: still open
    unique_fd again(fds[1]);
    // reset closes immediately; the check below runs while again is still in scope.
    again.reset();
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

}  // namespace
