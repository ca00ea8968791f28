/*
 * Runs the gateway's network links: outgoing connections with retry and failover, a listening
 * server with a fixed set of slots, buffered sending and a status file. enc_link_cfg or
 * enc_link_server fills the slots first; then the main loop calls enc_link_fdset before waiting
 * and enc_link_poll or enc_link_server_service after it. Received bytes go into the link's rx
 * buffer and on to the side's session operations, and frames come back through the ops table. In a
 * slot, fd >= 0 means connected, connecting_fd >= 0 means a connect is under way, and deadline_ms
 * times the next step.
 */
#include "cryptgate/links.h"

#include "common/platform/atomic_file.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/sock.h"
#include "common/platform/tblst.h"
#include "cryptgate/dump.h"
#include "cryptgate/hp.h"
#include "cryptgate/session.h"
#include "cryptgate/session_ops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

const enc_link_ops enc_tcp_client_ops = {1,           nullptr,      nullptr,      enc_tcp_connect,
                                         enc_tcp_check, enc_tcp_recv, enc_tcp_send, enc_tcp_close};
// Accepted links have no connect or check, because their socket arrives finished. enc_link_poll
// calls connect without testing it, so slots with this table belong to enc_link_server_service.
const enc_link_ops enc_tcp_accept_ops = {1, nullptr, nullptr, nullptr, nullptr, enc_tcp_recv, enc_tcp_send, enc_tcp_close};

namespace {

constexpr int kConnectTimeoutS = 10;

// What /tmp/.enc_st holds, when this run has written it.
std::string status_text;
// While this is false the text above proves nothing about the file, and the next enc_status_file
// writes it whatever it holds.
bool status_written = false;
constexpr int kRetryS = 5;

// Returns one of four static buffers in turn, so one log or format call can use several results.
// The fifth call overwrites the first; a caller that keeps a result longer has to copy it.
const char* dotted(const sockaddr_in& a)
{
    static char text[4][INET_ADDRSTRLEN];
    static int next = 0;
    char* t = text[next++ & 3];
    inet_ntop(AF_INET, &a.sin_addr, t, INET_ADDRSTRLEN);
    return t;
}

// The session is released while the link still has its socket, then the socket is closed. The
// status file comes last because it lists links by fd, and this one must already be gone from it.
void disconnect(enc_side* side, enc_link* l, bool status)
{
    logmsg(6, "%s(%d)Disconnected", enc_side_name(side), l->number);
    if (side->sess_ops) side->sess_ops->free(l);
    if (l->ops && l->ops->close) l->ops->close(l);
    l->broken = 0;
    if (status) enc_status_file();
}

// Everything the link's socket did not take at once waits in the link's
// tail and goes out, in order, when the socket is writable; a frame is
// never cut.  A tail that would overflow breaks the link instead.
int link_write(enc_link* l, const uint8_t* data, int n)
{
    // No socket is an error for the caller but does not mark the link broken, as there is nothing
    // to disconnect.
    if (l->fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    // With a tail waiting, new bytes must queue behind it. Sending them directly would put them
    // ahead of older ones, even if the socket has room again.
    if (l->tail_len > 0) {
        if (l->tail_len + n > ENC_LINK_TAIL) {
            l->broken = 1;
            errno = ENOBUFS;
            return -1;
        }
        std::memcpy(l->tail + l->tail_len, data, static_cast<size_t>(n));
        l->tail_len += n;
        return n;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would
    // end the process by default.
    ssize_t s = ::send(l->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            l->broken = 1;
            return -1;
        }
        s = 0;
    }
    // If the socket takes 120 of 300 bytes, the other 180 are copied from data + 120 into the
    // tail. A full socket counts as 0 sent, so the whole frame waits there.
    const int rest = n - static_cast<int>(s);
    if (rest > 0) {
        if (rest > ENC_LINK_TAIL) {
            l->broken = 1;
            errno = ENOBUFS;
            return -1;
        }
        std::memcpy(l->tail, data + s, static_cast<size_t>(rest));
        l->tail_len = rest;
    }
    // Queued bytes count as sent, so success is always the full n and the caller must not offer
    // them again.
    return n;
}

// 0, or -1 when the socket failed.
int flush_tail(enc_link* l)
{
    // Sends as much as fits and moves the rest to the front: with 500 waiting and 200 taken, 300
    // remain. A socket that is still full is no failure; the tail stays and enc_link_fdset keeps
    // asking for writability.
    ssize_t s = ::send(l->fd, l->tail, static_cast<size_t>(l->tail_len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    std::memmove(l->tail, l->tail + s, static_cast<size_t>(l->tail_len - s));
    l->tail_len -= static_cast<int>(s);
    return 0;
}

// The session is created before the status file is written, so that the new line can already show
// the session's state.
void connected(enc_side* side, enc_link* l)
{
    logmsg(6, "%s(%d)Connected", enc_side_name(side), l->number);
    if (side->sess_ops) side->sess_ops->alloc(l);
    enc_status_file();
}

// Second pass of the poll, also the service of accepted slots.
void serve_slot(enc_side* side, enc_link* l, fd_watch* w)
{
    // The descriptor must be forgotten before it is closed, since its number can be reused and the
    // old readiness would then be taken for the new socket's.
    if (l->tail_len > 0 && w->writable(l->fd) && flush_tail(l) != 0) {
        w->forget(l->fd);
        disconnect(side, l, true);
        return;
    }
    if (!w->readable(l->fd)) return;
    const int n = l->ops->recv(l, l->rx);
    if (n > 0) {
        if (enc_pkt_dump && l->rx) {
            logmsg(6, "%sRX(%d) (%d-%d)", enc_side_name(side), l->number, l->rx->read, l->rx->write);
            enc_dump_link(l->rx->data.data() + l->rx->read, l->rx->write - l->rx->read);
        }
        // While a link has a state function that returns 1, received bytes stay in rx and the
        // session does not see them.
        if ((!l->ops->state || l->ops->state(l) != 1) && l->rx && l->rx->write > l->rx->read && side->sess_ops)
            side->sess_ops->recv(side, l, l->rx);
        // The handler above may have sent on this link and broken it, or already closed it. The fd
        // test prevents a second disconnect.
        if (l->broken && l->fd >= 0) disconnect(side, l, true);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        disconnect(side, l, true);
    }
}

}  // namespace

// A silent peer is given up after about 160 seconds: 40 idle, then three probes 40 apart. A
// failing option is logged and the socket is used without it.
void enc_set_keepalive(int fd)
{
    int on = 1, idle = 40, intvl = 40, cnt = 3;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) logmsg(3, "%d: enable keepalive fail", __LINE__);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) logmsg(3, "%d: set keepidle fail", __LINE__);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0)
        logmsg(3, "%d: set keepinterval fail", __LINE__);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) logmsg(3, "%d: set keepcnt fail", __LINE__);
}

int enc_resolve(const char* host, int port, sockaddr_in* out)
{
    int err = 0;
    const int r = sock_resolve(host, port, out, &err);
    if (r < 0) {
        logmsg(3, "%d: Get host [%s] error %d", __LINE__, host, err);
        return -1;
    }
    if (r == 1) logmsg(6, "Resolved: %s[%s]", host, dotted(*out));
    return 0;
}

// Starts a connect without waiting for it. Even one that succeeds at once is parked in
// connecting_fd, so that enc_tcp_check completes both cases the same way. On failure enc_tcp_close
// sets the retry time, which enc_link_poll leaves alone.
void enc_tcp_connect(enc_link* l)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logmsg(3, "%d: open net error %d", __LINE__, errno);
        enc_tcp_close(l);
        return;
    }
    if (sock_set_nonblock(fd) != 0) {
        logmsg(3, "%d: net non_block error %d", __LINE__, errno);
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&l->peer), sizeof l->peer) == 0 || errno == EINPROGRESS) {
        l->connecting_fd = fd;
        return;
    } else {
        logmsg(3, "%d: connect error %d", __LINE__, errno);
    }
    ::close(fd);
    enc_tcp_close(l);
}

// Called once the connecting socket is writable, which says only that the attempt has ended;
// SO_ERROR tells how. The caller learns the outcome from l->fd, which is still negative after a
// failure.
void enc_tcp_check(enc_link* l)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(l->connecting_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        logmsg(3, "%d: getsockopt error %d", __LINE__, errno);
        enc_tcp_close(l);
        return;
    }
    if (err != 0) {
        logmsg(3, "%d: getsockopt err %d", __LINE__, err);
        enc_tcp_close(l);
        return;
    }
    enc_set_keepalive(l->connecting_fd);
    socklen_t al = sizeof l->local;
    ::getsockname(l->connecting_fd, reinterpret_cast<sockaddr*>(&l->local), &al);
    l->fd = l->connecting_fd;
    l->connecting_fd = -1;
    l->tail_len = 0;
    l->broken = 0;
    // The receive buffer is allocated once and survives reconnects, because enc_tcp_close leaves
    // it in place. If there is no memory the socket is already in fd, so the close below still
    // finds it.
    if (!l->rx && !(l->rx = enc_buf_alloc())) {
        logmsg(3, "%d: memory err", __LINE__);
        enc_tcp_close(l);
    }
}

int enc_tcp_send(enc_link* l, enc_buf* buf, const sockaddr_in*)
{
    const int n = buf->write - buf->read;
    if (n <= 0) return 0;
    const int r = link_write(l, buf->data.data() + buf->read, n);
    // link_write takes everything or fails, so a positive result empties the buffer. After a
    // failure the bytes are still in it.
    if (r > 0) {
        buf->read += r;
        enc_buf_compact(buf);
    }
    return r;
}

int enc_tcp_recv(enc_link* l, enc_buf* buf)
{
    if (!buf) {
        logmsg(3, "%d: skb null", __LINE__);
        return -1;
    }
    // Moving the unread bytes to the front first makes room. If the buffer is still full, a recv
    // of length 0 would return 0 and look like the peer closing; EAGAIN makes serve_slot leave the
    // link alone.
    enc_buf_compact(buf);
    if (buf->write >= buf->capacity) {  // held back until the session has taken its frames
        errno = EAGAIN;
        return -1;
    }
    const ssize_t r = ::recv(l->fd, buf->data.data() + buf->write, static_cast<size_t>(buf->capacity - buf->write), 0);
    if (r > 0) buf->write += static_cast<int>(r);
    return static_cast<int>(r);
}

// Can be called again on a closed link, since both descriptors become -1. Unsent tail bytes are
// dropped, and enc_link_poll will not try again for kRetryS seconds.
void enc_tcp_close(enc_link* l)
{
    if (l->connecting_fd >= 0) ::close(l->connecting_fd);
    if (l->fd >= 0) ::close(l->fd);
    l->connecting_fd = -1;
    l->fd = -1;
    l->tail_len = 0;
    l->deadline_ms = enc_deadline_set(kRetryS, 0);
}

// Installed as tx_hook on slots of this kind; the cast relies on the port being the base of an
// enc_link. The dump comes first because sending consumes the buffer.
int enc_link_tx(enc_port* port, enc_buf* buf)
{
    auto* l = static_cast<enc_link*>(port);
    if (enc_pkt_dump) {
        logmsg(6, "CONNTX(%d)", l->number);
        DUMP_BUFFER(buf->write - buf->read, buf->data.data() + buf->read);
    }
    return l->ops->send(l, buf, &l->peer);
}

// Closes the socket only. Unlike disconnect(), it neither frees the session nor rewrites the
// status file.
void enc_link_close_hook(enc_port* port)
{
    auto* l = static_cast<enc_link*>(port);
    if (l->ops && l->ops->close) l->ops->close(l);
}

void enc_link_reset(enc_link* l)
{
    logmsg(6, "Reset");
    if (l->ops && l->ops->close) l->ops->close(l);
    enc_status_file();
}

// Reads the rows of the setting into the slots. The first slot is enabled and the others stand by
// until enc_link_poll switches to them. Number 0 marks a slot whose row could not be used, and the
// failover skips it.
int enc_link_cfg(enc_side* side, const char* key)
{
    tblst_item head;
    head.next = head.prev = &head;
    tblst_item_alloc(&head, nvram_safe_get(key));
    int i = 0;
    for (tblst_item* row = head.next; row != &head && i < ENC_LINKS; row = row->next) {
        if (!row->text || !*row->text) continue;
        enc_link& l = side->links[i];
        l.enabled = 0;
        l.number = 0;
        l.connecting_fd = -1;
        l.fd = -1;
        char* f[2] = {nullptr, nullptr};
        const int nf = tblst_item_fields(row->text, f, 2);
        // Counted before the row is checked, so a bad row keeps its slot and the later rows keep
        // their numbers. Empty rows were skipped above and take none.
        const int idx = i++;
        if (nf < 2) {
            logmsg(3, "%d: %s cfg err", __LINE__, enc_side_name(side));
            continue;
        }
        const enc_link_ops* ops = &enc_tcp_client_ops;
        // Only the upper side chooses its transport by encup_netmode; links of another side stay
        // TCP clients.
        if (side == &enc_up) {
            const int netmode = nvram_int("encup_netmode");
            if (netmode == 2) {
                ops = &enc_hp_ops;
            } else if (netmode != 1) {
                logmsg(6, "%s (%d)Wrong type %d", enc_side_name(side), idx + 1, netmode);
                continue;
            }
        }
        l.ops = ops;
        std::snprintf(side->hosts[idx].host, sizeof side->hosts[idx].host, "%s", f[0]);
        if (!side->hosts[idx].host[0]) {
            logmsg(6, "%s remote empty(%d)", enc_side_name(side), idx + 1);
            continue;
        }
        side->hosts[idx].port = setting_int(f[1]);
        l.number = idx + 1;
        l.tx_hook = enc_link_tx;
        l.close_hook = enc_link_close_hook;
        l.enabled = idx == 0 ? 1 : 0;
    }
    tblst_item_free(&head);
    return 0;
}

// Opens the listening socket and prepares the slots. Every step of the chain runs only if the one
// before succeeded; a failure is logged and ends at the label below, which closes the socket.
// Returns the descriptor, or -1.
int enc_link_server(enc_side* side)
{
    const char* name = enc_side_name(side);
    side->server_port = nvram_int("encup_listen");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // The cast would wrap a port out of range, 65537 becoming 1, so the range is tested before the
    // bind below.
    sa.sin_port = htons(static_cast<uint16_t>(side->server_port));
    if (fd < 0) {
        logmsg(3, "%d: %s Server errno %d", __LINE__, name, errno);
        std::perror("Server err");
    } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        logmsg(3, "%d: %s Reuseaddr errno %d", __LINE__, name, errno);
        std::perror("Reuseaddr err");
    } else if (side->server_port <= 0 || side->server_port > 65535 ||
               ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        logmsg(3, "%d: %s Bind errno %d", __LINE__, name, side->server_port <= 0 || side->server_port > 65535 ? EINVAL : errno);
        std::perror("Bind err");
    } else if (::listen(fd, 10) != 0) {
        logmsg(3, "%d: %s Listen errno %d", __LINE__, name, errno);
        std::perror("Listen err");
    } else {
        sock_set_nonblock(fd);  // accept never blocks the loop
        // Deleting first keeps a restart on the same port from adding a second copy of the rule.
        sysprintf("iptables -D INPUT -p tcp --dport %d -j ACCEPT", side->server_port);
        sysprintf("iptables -I INPUT -p tcp --dport %d -j ACCEPT", side->server_port);
        logmsg(6, "%s Server Listen ANY:%d", name, side->server_port);
        // On Linux accepted sockets inherit these options from the listening one;
        // enc_link_server_service sets none itself.
        enc_set_keepalive(fd);
        side->listen_fd = fd;
        for (int i = 0; i < ENC_LINKS; ++i) {
            enc_link& l = side->links[i];
            l.enabled = 1;
            l.number = i + 1;
            l.fd = -1;
            l.connecting_fd = -1;
            l.local = sa;
            l.ops = &enc_tcp_accept_ops;
            l.tx_hook = enc_link_tx;
            l.close_hook = enc_link_close_hook;
            // enc_link_server_service resets rx on accept without a null test, so every slot must
            // have its buffer before the server counts as open.
            if (!l.rx && !(l.rx = enc_buf_alloc())) {
                logmsg(3, "%d: memory err", __LINE__);
                goto fail;
            }
        }
        // In server mode nothing connects to these hosts. The table supplies the names that the
        // status file prints.
        std::memset(side->hosts, 0, sizeof side->hosts);
        tblst_item head;
        head.next = head.prev = &head;
        tblst_item_alloc(&head, nvram_safe_get("encup_link"));
        int i = 0;
        for (tblst_item* row = head.next; row != &head && i < ENC_LINKS; row = row->next) {
            if (!row->text || !*row->text) continue;
            char* f[2] = {nullptr, nullptr};
            const int idx = i++;
            if (tblst_item_fields(row->text, f, 2) < 2) {
                logmsg(3, "%d: cfg err", __LINE__);
                continue;
            }
            std::snprintf(side->hosts[idx].host, sizeof side->hosts[idx].host, "%s", f[0]);
            side->hosts[idx].port = setting_int(f[1]);
        }
        tblst_item_free(&head);
        return fd;
    }
fail:
    if (fd >= 0) ::close(fd);
    side->listen_fd = -1;
    return -1;
}

// Registers the sockets to wait for and shortens the timeout. An idle client link wakes the loop
// within a second so that its retry time is noticed, and a connecting one wakes it at its
// deadline.
int enc_link_fdset(enc_side* side, struct timeval* timeout, fd_watch* w)
{
    const bool client = side->mode == 1 || side->mode == 4 || side->mode == 5;
    for (auto& l : side->links) {
        if (!l.enabled) continue;
        if (client && l.number != 0) {
            if (l.fd >= 0) {
                if (l.ops->timer && l.ops->timer(&l) != 0) enc_timeout_min(timeout, enc_deadline_set(1, 0));
            } else if (l.connecting_fd >= 0) {
                enc_timeout_min(timeout, l.deadline_ms);
            } else {
                enc_timeout_min(timeout, enc_deadline_set(1, 0));
            }
        }
        if (l.fd >= 0) {
            // A buffer that is full from the start cannot take a byte, so reading is not asked
            // for. Otherwise the socket would be reported readable on every pass and the loop
            // would spin. With read > 0 compaction can still make room.
            if (!l.rx || l.rx->read > 0 || l.rx->write < l.rx->capacity) w->want_read(l.fd);
            if (l.tail_len > 0) w->want_write(l.fd);
        }
        if (l.connecting_fd >= 0) w->want_write(l.connecting_fd);
    }
    return 0;
}

// The first pass brings up links without a socket and the second serves the connected ones. No
// connect starts, completes or times out while enc_wan_up() is false, but open links are still
// served.
int enc_link_poll(enc_side* side, fd_watch* w)
{
    const char* name = enc_side_name(side);
    for (int i = 0; i < ENC_LINKS; ++i) {
        enc_link& l = side->links[i];
        if (!l.enabled || l.fd >= 0 || !enc_wan_up()) continue;
        if (l.connecting_fd < 0) {
            if (l.deadline_ms != 0 && enc_now_ms() - l.deadline_ms < 0) continue;
            // Set before the lookup, so a name that does not resolve is tried again after ten
            // seconds and not on every pass.
            l.deadline_ms = enc_deadline_set(kConnectTimeoutS, 0);
            if (enc_resolve(side->hosts[i].host, side->hosts[i].port, &l.peer) != 0) continue;
            logmsg(6, "%s(%d)Connect %s:%d(%s)", name, l.number, dotted(l.peer), side->hosts[i].port,
                   l.ops->is_tcp ? "TCP" : "UDP");
            l.ops->connect(&l);
            // A pending connect gets its full ten seconds from here, without the time the lookup
            // took. If neither descriptor is set the attempt has failed, and the deadline set by
            // its close must stand.
            if (l.connecting_fd >= 0)
                l.deadline_ms = enc_deadline_set(kConnectTimeoutS, 0);
            else if (l.fd >= 0)
                connected(side, &l);
        } else if (w->writable(l.connecting_fd) && l.ops->check) {
            // The check turns this descriptor into l.fd. Without forgetting it, the second pass
            // would take the end of the connect for readiness of the open link.
            w->forget(l.connecting_fd);
            l.ops->check(&l);
            if (l.fd >= 0) connected(side, &l);
        } else if (enc_now_ms() - l.deadline_ms >= 0) {
            logmsg(6, "%s(%d)Connect timeout", name, l.number);
            if (side->sess_ops) side->sess_ops->free(&l);
            l.ops->close(&l);
            // Policy 2 moves on to the next configured slot, wrapping at the end. The last k leads
            // back to i, so a single configured link is enabled again instead of leaving none.
            if (side->policy == 2) {
                l.enabled = 0;
                for (int k = 1; k <= ENC_LINKS; ++k) {
                    enc_link& n = side->links[(i + k) % ENC_LINKS];
                    if (n.number != 0) {
                        n.enabled = 1;
                        n.fd = -1;
                        n.connecting_fd = -1;
                        break;
                    }
                }
            }
        }
    }
    for (auto& l : side->links)
        if (l.enabled && l.fd >= 0) serve_slot(side, &l, w);
    return 0;
}

int enc_link_server_service(enc_side* side, fd_watch* w)
{
    if (w->readable(side->listen_fd)) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // Takes one client per call; others stay in the listen queue for later passes.
        const int fd = ::accept4(side->listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
                logmsg(3, "%d: Server accept errno %d", __LINE__, e);
                // Running out of descriptors or a client that gave up is
                // no reason to end the run.
                if (e != ECONNABORTED && e != EMFILE && e != ENFILE && e != EPROTO && e != ENOBUFS && e != ENOMEM)
                    return -1;
            }
        } else {
            logmsg(6, "Client %s:%d", dotted(peer), ntohs(peer.sin_port));
            enc_link* slot = nullptr;
            for (auto& l : side->links)
                if (l.fd < 0) {
                    slot = &l;
                    break;
                }
            if (!slot) {
                logmsg(4, "Client full refuse");
                ::close(fd);
            } else {
                slot->number = static_cast<int>(slot - side->links) + 1;
                slot->fd = fd;
                slot->peer = peer;
                // The slot may have served another client before. Its unsent tail, broken mark and
                // unread bytes must not reach the new one.
                slot->tail_len = 0;
                slot->broken = 0;
                enc_buf_reset(slot->rx);
                // The session has to exist before enc_session_accepted is told of the link.
                connected(side, slot);
                enc_session_accepted(slot);
            }
        }
    }
    for (auto& l : side->links)
        if (l.enabled && l.fd >= 0) serve_slot(side, &l, w);
    return 0;
}

int enc_link_send_all(enc_side* side, enc_buf* buf)
{
    // Every link gets the same bytes: they are taken out of the caller's
    // buffer once, before any send, and each send works on its own copy (a
    // registration link wraps its copy in place).  The buffer may be the
    // frame buffer of a session that a failed send below frees, so nothing
    // touches it after the first send, and failed links are closed only
    // once every link has had its turn.
    static uint8_t bytes[ENC_BUF_SIZE];
    static enc_buf copy;
    // A read index past write counts as an empty buffer, which keeps the length of the copy below
    // from going negative.
    const int n = buf->write > buf->read ? buf->write - buf->read : 0;
    std::memcpy(bytes, buf->data.data() + buf->read, static_cast<size_t>(n));
    buf->read = buf->write;
    enc_buf_compact(buf);
    buf = nullptr;

    bool failed[ENC_LINKS] = {};
    for (int i = 0; i < ENC_LINKS; ++i) {
        enc_link& l = side->links[i];
        if (!l.enabled || l.fd < 0) continue;
        // Frames going up are for authenticated stations only.
        if (side == &enc_up && !(l.session && enc_station_authenticated(l.session))) continue;
        // The previous send has consumed or changed the copy, so it is built again for every link.
        enc_buf_reset(&copy);
        std::memcpy(copy.data.data(), bytes, static_cast<size_t>(n));
        copy.write = n;
        const int r = l.ops->send(&l, &copy, &l.peer);
        if (r <= 0) {
            logmsg(3, "%s(%d)(%d)write net error %d,%d", enc_side_name(side), l.number, l.number, errno, r);
            failed[i] = true;
        }
    }
    // Clearing the broken mark matters because close does not, and the failure has been dealt with
    // here.
    for (int i = 0; i < ENC_LINKS; ++i) {
        if (!failed[i]) continue;
        enc_link& l = side->links[i];
        if (side->sess_ops) side->sess_ops->free(&l);
        logmsg(6, "%s(%d)Disconnected", enc_side_name(side), l.number);
        l.ops->close(&l);
        l.broken = 0;
    }
    return 0;
}

void enc_link_drop(enc_side* side, enc_link* l) { disconnect(side, l, true); }

void enc_link_close_all(enc_side* side)
{
    for (auto& l : side->links) {
        if (!l.enabled) continue;
        logmsg(6, "%s(%d)Disconnected OUT", enc_side_name(side), l.number);
        if (side->sess_ops) side->sess_ops->free(&l);
        if (l.ops && l.ops->close) l.ops->close(&l);
    }
    // Covers disabled slots too: a link that failover switched off still owns its buffer.
    for (auto& l : side->links) {
        enc_buf_free(l.rx);
        l.rx = nullptr;
    }
    if (side->listen_fd >= 0) ::close(side->listen_fd);
    side->listen_fd = -1;
}

// Always returns 0. Failures belong to single links, and enc_link_send_all has already closed
// those.
int enc_up_tx(enc_buf* buf)
{
    if (enc_pkt_dump) {
        logmsg(6, "UPTX");
        DUMP_BUFFER(buf->write - buf->read, buf->data.data() + buf->read);
    }
    enc_link_send_all(&enc_up, buf);
    return 0;
}

// Builds the whole text in memory, one line per connected link, and replaces the file only if it
// differs from the last one written. The serial line of mode 3 appears even without a session,
// with 0 as its state.
void enc_status_file()
{
    std::string out;
    char line[512];
    auto hex8 = [&](const uint8_t* b) {
        std::snprintf(line, sizeof line, "%02X%02X%02X%02X%02X%02X%02X%02X ", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        out += line;
    };
    auto head = [&](char side, enc_side* s, int i) {
        const enc_link& l = s->links[i];
        const char* host = s->hosts[i].host;
        // dotted() is used twice in this one call and relies on its rotating buffers. The "@"
        // appears only when a host name stands before it.
        std::snprintf(line, sizeof line, "%c%d %s our>%s:%d peer>%s%s%s:%d ", side, l.number,
                      l.ops && l.ops->is_tcp ? "TCP" : "UDP", dotted(l.local), ntohs(l.local.sin_port), host,
                      host[0] ? "@" : "", dotted(l.peer), ntohs(l.peer.sin_port));
        out += line;
    };
    for (int i = 0; i < ENC_LINKS; ++i) {
        const enc_link& l = enc_up.links[i];
        if (!l.enabled || l.fd < 0) continue;
        head('U', &enc_up, i);
        if (l.session) {
            std::snprintf(line, sizeof line, "%d ", l.session->state);
            out += line;
            hex8(l.session->r);
            hex8(l.session->r2);
        } else {
            out += "0 ";
        }
        out += "\n";
    }
    if (enc_dw.mode == 3) {
        out += "DS SER ";
        if (const enc_session* s = enc_dw.serial.session) {
            std::snprintf(line, sizeof line, "%d ", s->state);
            out += line;
            hex8(s->r);
            hex8(s->r2);
            hex8(s->tool_id);
        } else {
            out += "0 ";
        }
        out += "\n";
    } else if (enc_dw.mode == 4 || enc_dw.mode == 5) {
        for (int i = 0; i < ENC_LINKS; ++i) {
            const enc_link& l = enc_dw.links[i];
            if (!l.enabled || l.fd < 0) continue;
            head('D', &enc_dw, i);
            out += "\n";
        }
    }
    // Written only when its content changes: a peer's bytes must not cost a
    // file rename each.
    if (status_written && out == status_text) return;
    // A failed write clears the flag, so the next call tries again even with the same text. The
    // text is remembered only after success.
    if (atomic_write_file(router_path("/tmp/.enc_st"), out, 0644, false) != 0) {
        logmsg(3, "%d: file err", __LINE__);
        status_written = false;
        return;
    }
    status_text = std::move(out);
    status_written = true;
}

// The remembered text stays; without the flag the next enc_status_file writes the file even if
// nothing has changed.
void enc_status_file_forget() { status_written = false; }
