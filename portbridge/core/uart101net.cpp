#include "core/uart101net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform/atomic_file.h"
#include "common/platform/board.h"
#include "common/platform/clock.h"
#include "common/platform/daemon.h"
#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/sock.h"
#include "core/instance.h"
#include "services/gps101.h"
#include "services/param_service.h"

namespace {

// Claimed by the start call before the thread exists and cleared by the
// thread as its very last step, so a thread that ends at once can never
// leave a stale "running" behind it.
std::atomic<bool> running{false};

// The slots and what each holds of a frame still arriving; the thread's own.
dtu_link uart101net_slots[UART101NET_SLOTS];
uart101net_hold held[UART101NET_SLOTS];

// Monotonic milliseconds in 64 bits (microseconds rounded up), so an idle
// limit of years neither wraps nor overflows.
int64_t ms_of(const struct timeval& tv)
{
    return static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
}
int64_t now_ms()
{
    struct timeval tv;
    clock_now(&tv);
    return ms_of(tv);
}

// The slots' transport: the TCP server transport's read and write, and a
// close that touches nothing of the loop (its descriptor sets and run
// settings belong to the other thread).  A close always brings the status
// file up to date.
void slot_close(dtu_link* link)
{
    if (link->fd >= 0) ::close(link->fd);
    link->fd = -1;
    link->connecting_fd = -1;
    dtu_net_drop_pending(link);
    held[link - uart101net_slots].len = 0;
    uart101net_write_status();
}
const dtu_trans_ops slot_trans = {1, nullptr, nullptr, sock_read, sock_write, slot_close};

const char* dotted(const sockaddr_in& a, char (&buf)[INET_ADDRSTRLEN])
{
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

void open_firewall(int port)
{
    std::string p = std::to_string(port);
    const char* del[] = {"iptables", "-D", "INPUT", "-p", "tcp", "--dport", p.c_str(), "-j", "ACCEPT", nullptr};
    const char* ins[] = {"iptables", "-I", "INPUT", "-p", "tcp", "--dport", p.c_str(), "-j", "ACCEPT", nullptr};
    _eval(del);
    _eval(ins);
}

int open_listener(int port)
{
    static const sock_texts texts = {
        .socket = {"UART101NET:Server errno %d", "Server err"},
        .reuseaddr = {"UART101NET:Reuseaddr errno %d", "Reuseaddr err"},
        .bind = {"UART101NET:Bind errno %d", "Bind err"},
        .listen = {"UART101NET:Listen errno %d", "Listen err"},
    };
    // Non-blocking: a client that gives up between the wait and the
    // accept must not hold the thread in accept().
    sock_listen_opts o;
    o.type = SOCK_STREAM;
    o.port = port;
    o.backlog = 10;
    o.reuseaddr = true;
    o.nonblock = true;
    int fd = sock_listen(o, texts);
    if (fd < 0) return -1;
    set_tcp_keepalive(fd, 0);
    return fd;
}

int client_count()
{
    int n = 0;
    for (const dtu_link& l : uart101net_slots)
        if (l.fd >= 0) ++n;
    return n;
}

// One accept: -1 when the thread must end.
int accept_client(int listener)
{
    static const sock_texts texts = {.accept = {"UART101NET:Server accept errno %d"}};
    sockaddr_in from{};
    int s = sock_accept(listener, &from, true, texts);
    if (s == -2) return 0;  // the client went away before it was taken
    if (s < 0) return -1;
    int idx = 0;
    while (idx < UART101NET_SLOTS && uart101net_slots[idx].fd >= 0) ++idx;
    char a[INET_ADDRSTRLEN];
    logmsg(6, "UART101NET:(%d)Connect %s:%d", idx, dotted(from, a), ntohs(from.sin_port));
    if (idx == UART101NET_SLOTS) {
        logmsg(4, "UART101NET:Client full refuse %s:%d", a, ntohs(from.sin_port));
        ::close(s);
        return 0;
    }
    dtu_link& l = uart101net_slots[idx];
    l.trans = &slot_trans;
    l.fd = s;
    l.connecting_fd = -1;
    l.peer = from;
    l.link_no = 0;
    l.txq_timeout = 0;
    l.txq_last = -1;
    l.net_rx = l.net_tx = 0;
    dtu_net_drop_pending(&l);
    held[idx].len = 0;
    set_tcp_keepalive(s, 0);
    uart101net_write_status();
    clock_now(&l.stamp);
    return 0;
}

// One read of a readable client, handed to the two services.
void serve_client(int idx)
{
    dtu_link& l = uart101net_slots[idx];
    uart101net_hold& h = held[idx];
    uint8_t buf[UART101NET_HOLD_MAX + UART101NET_RXBUF];
    std::memcpy(buf, h.data, static_cast<size_t>(h.len));
    int n = l.trans->read(l.fd, buf + h.len, UART101NET_RXBUF);
    if (n > 0) {
        logmsg(6, "(%d)UART101NET>", idx);
        DUMP_BUFFER(n, buf + h.len);
        l.net_rx += static_cast<uint32_t>(n);
        uart101net_take(&uart101net_host, &l, &h, buf, n);
        clock_now(&l.stamp);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    logmsg(6, "UART101NET:(%d)Disconnected", idx);
    l.trans->close(&l);
}

void serve(int listener, int64_t idle_limit_ms)
{
    enum { STARTING, NO_CLIENT, CLIENTS } state = STARTING;
    int64_t budget_end = 0;
    for (;;) {
        const int clients = client_count();
        if (state != NO_CLIENT && clients == 0) {
            budget_end = now_ms() + router_scaled_ms(UART101NET_NO_CLIENT_MS);
            state = NO_CLIENT;
        } else if (state == NO_CLIENT && clients > 0) {
            state = CLIENTS;
        }
        int64_t wait_ms = state == CLIENTS ? router_scaled_ms(UART101NET_CLIENT_WAIT_MS) : budget_end - now_ms();
        if (wait_ms < 0) wait_ms = 0;

        pollfd fds[1 + UART101NET_SLOTS];
        int nfds = 0;
        fds[nfds++] = {listener, POLLIN, 0};
        int slot_at[UART101NET_SLOTS];
        for (int i = 0; i < UART101NET_SLOTS; ++i) {
            const dtu_link& l = uart101net_slots[i];
            slot_at[i] = -1;
            if (l.fd < 0) continue;
            slot_at[i] = nfds;
            short ev = POLLIN;
            if (dtu_net_pending(&l)) ev |= POLLOUT;
            fds[nfds++] = {l.fd, ev, 0};
        }
        int r = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(wait_ms));
        if (r < 0) {
            if (errno == EINTR) continue;
            logmsg(3, "UART101NET:main select error %d", errno);
            return;
        }
        if (r == 0 && clients == 0) {
            logmsg(6, "UART101NET:No Client access");
            return;
        }
        if (fds[0].revents & (POLLIN | POLLERR)) {
            if (accept_client(listener) < 0) return;
            continue;  // the clients are served in the next pass
        }
        for (int i = 0; i < UART101NET_SLOTS; ++i) {
            dtu_link& l = uart101net_slots[i];
            if (l.fd < 0 || slot_at[i] < 0) continue;
            const short rev = fds[slot_at[i]].revents;
            if ((rev & POLLOUT) && dtu_net_pending(&l)) dtu_net_flush(&l);
            if (l.fd >= 0 && (rev & (POLLIN | POLLHUP | POLLERR))) serve_client(i);
            if (l.fd < 0) continue;
            if (now_ms() - ms_of(l.stamp) > idle_limit_ms) {
                logmsg(6, "UART101NET:(%d)Disconnected TIMEOUT", i);
                l.trans->close(&l);
            }
        }
    }
}

}  // namespace

std::atomic<bool> uart101net_dump{false};

bool uart101net_running() { return running.load(); }

int uart101net_incomplete_tail(const uint8_t* d, int n)
{
    for (int p = 0; p < n; ++p) {
        if (d[p] != 0x88) continue;
        const int left = n - p;
        if (left >= 3 && d[p + 1] != d[p + 2]) continue;
        if (left >= 4 && d[p + 3] != 0x88) continue;
        if (left < 4 || d[p + 1] + 6 > left) return p;
    }
    return n;
}

void uart101net_take(const svc_host* host, dtu_link* link, uart101net_hold* h, uint8_t* buf, int n)
{
    int len = h->len + n;
    h->len = 0;
    len = GpsOnUartRx(host, -1, link, buf, len, 2, 0x88);
    len = CustOnUart101Rx_velkan(host, -1, link, buf, len, 2);
    // The rest is dropped, but for a frame still on its way.
    if (link->fd < 0) return;
    const int from = uart101net_incomplete_tail(buf, len);
    h->len = len - from;
    std::memcpy(h->data, buf + from, static_cast<size_t>(h->len));
}

void uart101net_write_status()
{
    std::string out;
    for (const dtu_link& l : uart101net_slots) {
        if (l.fd < 0) continue;
        char a[INET_ADDRSTRLEN];
        char line[64];
        std::snprintf(line, sizeof line, "peer>%s:%d ", dotted(l.peer, a), ntohs(l.peer.sin_port));
        out += "TCP ";
        out += line;
        out += "NA\n";
    }
    atomic_write_file(router_path("/tmp/.uart101_st"), out, 0644, false);
}

void* uart101net_thread(void*)
{
    daemon_ignore_signals();
    for (dtu_link& l : uart101net_slots) {
        l.fd = -1;
        l.connecting_fd = -1;
    }
    for (uart101net_hold& h : held) h.len = 0;

    const int port = nvram_int("uart101net_port");
    // Minutes to milliseconds in 64 bits; a negative setting counts as 0.
    // A private root may shorten the minute for tests.
    const int minutes = nvram_int("uart101net_tmot");
    const int64_t idle_limit_ms = static_cast<int64_t>(minutes > 0 ? minutes : 0) * router_scaled_ms(60000);

    int listener = open_listener(port);
    if (listener >= 0) {
        open_firewall(port);
        logmsg(6, "UART101NET:Uart101 TCP Server Listen ANY:%d", port);
        serve(listener, idle_limit_ms);
        for (int i = 0; i < UART101NET_SLOTS; ++i) {
            dtu_link& l = uart101net_slots[i];
            if (l.fd < 0) continue;
            logmsg(6, "UART101NET:(%d)Disconnected EXIT", i);
            l.trans->close(&l);
        }
        ::close(listener);
    }
    running.store(false);  // the very last step: everything is closed
    return nullptr;
}

int uart101net_start()
{
    uart101net_dump.store(dtu_self().showpkt != 0, std::memory_order_relaxed);
    bool idle = false;
    if (!running.compare_exchange_strong(idle, true)) return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, uart101net_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        logmsg(3, "UART101NET:uart101 can't create thread");
        running.store(false);
        return -1;
    }
    return 0;
}
