// A small daemon's main loop on the kits, as the daemons write theirs:
// one instance record, a listening socket, connections with an idle timer
// embedded in each, a periodic status timer, select with the nearest
// deadline as its timeout.  The test below drives it pass by pass on the
// hand-driven clock.
#include "common/platform/dlist.h"
#include "common/platform/fdset.h"
#include "common/platform/log.h"
#include "common/platform/sock.h"
#include "common/platform/timer.h"
#include "common/platform/unique_fd.h"

#include "common/platform/atomic_file.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

constexpr uint32_t kIdleMs = 30000;    // a silent client is dropped after this
constexpr uint32_t kStatusMs = 10000;  // the status file is rewritten this often
constexpr int kMaxClients = 4;

const sock_texts kTexts = {
    .socket = {"echo socket errno %d"},
    .reuseaddr = {"echo reuseaddr errno %d"},
    .bind = {"echo bind errno %d"},
    .listen = {"echo listen errno %d"},
    .accept = {"echo accept errno %d"},
};

struct echo_daemon;

struct echo_client {
    dlist_node node;  // on echo_daemon::clients
    ev_timer idle;
    unique_fd fd;
    echo_daemon* d;
};

// The instance record: everything the loop knows.
struct echo_daemon {
    unique_fd listen;
    dlist_node clients{&clients, &clients};
    int nclients = 0;
    ev_timers timers;
    ev_timer status;
    unsigned long served = 0;
};

void client_close(echo_client* c, fd_watch* w)
{
    logmsg(6, "echo client %d closed", c->fd.get());
    if (w) w->forget(c->fd.get());  // a later step of this pass must not see it
    ev_timer_cancel(&c->idle);
    dlist_del(&c->node);
    --c->d->nclients;
    delete c;
}

void on_idle(ev_timer* t)
{
    echo_client* c = EV_TIMER_OWNER(t, echo_client, idle);
    logmsg(6, "echo client %d idle", c->fd.get());
    client_close(c, nullptr);
}

void on_status(ev_timer* t)
{
    echo_daemon* d = EV_TIMER_OWNER(t, echo_daemon, status);
    std::string text = "clients " + std::to_string(d->nclients) + "\nserved " + std::to_string(d->served) + "\n";
    atomic_write_file(router_path("/tmp/.echo_st"), text, 0644, false);
    ev_timer_arm(&d->timers, t, kStatusMs);
}

int echo_open(echo_daemon* d, int port)
{
    d->listen.reset(sock_listen({.bind_addr = "127.0.0.1", .port = port, .any_port = true, .nonblock = true}, kTexts));
    if (!d->listen) return -1;
    ev_timer_init(&d->status, on_status);
    ev_timer_arm(&d->timers, &d->status, 0);
    return 0;
}

void echo_accept(echo_daemon* d)
{
    for (;;) {
        sockaddr_in peer;
        int fd = sock_accept(d->listen.get(), &peer, true, kTexts);
        if (fd < 0) return;  // -2: all taken; -1: logged
        if (d->nclients >= kMaxClients) {
            logmsg(4, "echo full, refused");
            ::close(fd);
            continue;
        }
        auto* c = new echo_client;
        c->fd.reset(fd);
        c->d = d;
        ev_timer_init(&c->idle, on_idle);
        ev_timer_arm(&d->timers, &c->idle, kIdleMs);
        dlist_add_tail(&c->node, &d->clients);
        ++d->nclients;
    }
}

void echo_read(echo_client* c, fd_watch* w)
{
    char buf[512];
    ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        client_close(c, w);
        return;
    }
    ::send(c->fd.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    c->d->served += static_cast<unsigned long>(n);
    ev_timer_arm(&c->d->timers, &c->idle, kIdleMs);  // moved on by every read
}

// One pass: build the sets, wait until something is ready or the nearest
// timer is due (at most max_wait_ms), then the steps in the program's order.
int echo_pass(echo_daemon* d, uint32_t max_wait_ms)
{
    fd_watch w;
    w.want_read(d->listen.get());
    dlist_for_each_safe(pos, tmp, &d->clients) w.want_read(DLIST_ITEM(pos, echo_client, node)->fd.get());
    timeval tmo;
    ev_timers_next_wait(&d->timers, max_wait_ms, &tmo);
    if (w.wait(&tmo) < 0) {
        if (errno == EINTR) return 0;
        logmsg(3, "echo select errno %d", errno);
        return -1;
    }
    if (w.readable(d->listen.get())) echo_accept(d);
    dlist_for_each_safe(pos, tmp, &d->clients) {
        echo_client* c = DLIST_ITEM(pos, echo_client, node);
        if (w.readable(c->fd.get())) echo_read(c, &w);
    }
    ev_timers_run_due(&d->timers);
    return 0;
}

void echo_close(echo_daemon* d)
{
    dlist_for_each_safe(pos, tmp, &d->clients) client_close(DLIST_ITEM(pos, echo_client, node), nullptr);
    ev_timer_cancel(&d->status);
    d->listen.reset();
}

// A daemon's main() would be:
//   log_open("echod"); daemon_start(); daemon_ignore_signals();
//   echo_daemon d; if (echo_open(&d, nvram_int_range("echo_port", 1, 65535, 7)) < 0) return 1;
//   while (echo_pass(&d, 5000) == 0) {}
//   echo_close(&d);

class EchoLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "6");
        clock_manual(true);
        ASSERT_EQ(echo_open(&d, 0), 0);
    }
    void TearDown() override
    {
        echo_close(&d);
        clock_manual(false);
    }
    // Runs passes until cond holds (at most a few seconds of real time).
    template <class F>
    bool passes_until(F cond)
    {
        for (int i = 0; i < 200 && !cond(); ++i)
            if (echo_pass(&d, 20) < 0) return false;
        return cond();
    }
    static std::string read(rtest::Conn& c, size_t n)
    {
        rtest::bytes got;
        return c.read_exact(got, n, 5000) ? rtest::to_string(got) : "";
    }

    rtest::PrivateRoot root;
    echo_daemon d;
};

TEST_F(EchoLoop, EchoesDropsIdleClientsAndKeepsItsStatusFile)
{
    const int port = sock_local_port(d.listen.get());
    ASSERT_TRUE(passes_until([&] { return root.exists("/tmp/.echo_st"); }));
    EXPECT_EQ(root.read_file("/tmp/.echo_st"), "clients 0\nserved 0\n");

    rtest::Conn a = rtest::tcp_connect(port, 5000);
    rtest::Conn b = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(passes_until([&] { return d.nclients == 2; }));

    // b talks every 20 s and stays; a says nothing and is dropped at 30 s.
    a.send("ping");
    ASSERT_TRUE(passes_until([&] { return d.served == 4; }));
    EXPECT_EQ(read(a, 4), "ping");
    for (int i = 0; i < 3; ++i) {
        clock_advance_ms(20000);
        b.send("x");
        ASSERT_TRUE(passes_until([&] { return d.served == 5u + i; }));
        EXPECT_EQ(read(b, 1), "x");
    }
    EXPECT_EQ(d.nclients, 1);
    EXPECT_TRUE(a.closed(5000));
    EXPECT_TRUE(root.wait_log("idle", 0));

    // The status timer re-arms itself every 10 s of the clock.
    clock_advance_ms(kStatusMs);
    ASSERT_TRUE(passes_until([&] { return root.read_file("/tmp/.echo_st") == "clients 1\nserved 7\n"; }));

    // A client that closes is taken out in the same pass it is read in.
    b.close();
    ASSERT_TRUE(passes_until([&] { return d.nclients == 0; }));
    EXPECT_EQ(ev_timers_next_wait(&d.timers, 60000, nullptr), kStatusMs);
}

}  // namespace
