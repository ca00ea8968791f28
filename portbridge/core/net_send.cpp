// The one writer toward the network: dtu_net_send, with the transmit-queue
// stall watchdog and the unsent tail of a short TCP send.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "core/instance.h"
#include "core/link.h"

// A short send on a stream socket must not cut the frame: what the kernel did
// not take waits here and goes out, in order, before anything else.
// Between dtu_net_batch_begin and dtu_net_batch_end the same buffer gathers
// the frames of the batch (`gathered`: not yet offered to the socket).
struct dtu_txpend {
    int off;
    int len;
    bool gathered;
    uint8_t data[DTU_TXPEND_MAX];
};

namespace {

void write_error(dtu_link* link, int err)
{
    logmsg(3, "(%d)write net error %d\r\n", link->link_no, err);
    if (link->trans && link->trans->close) link->trans->close(link);
}

// Appends bytes to the link's tail; false when the bound would be exceeded.
bool keep_tail(dtu_link* link, const uint8_t* data, int len)
{
    dtu_txpend* t = link->txpend;
    if (!t) {
        t = static_cast<dtu_txpend*>(std::malloc(sizeof(dtu_txpend)));
        if (!t) return false;
        t->off = t->len = 0;
        t->gathered = false;
        link->txpend = t;
    }
    if (t->len == 0) t->off = 0;
    if (t->len + len > DTU_TXPEND_MAX) return false;
    if (t->off + t->len + len > DTU_TXPEND_MAX) {
        std::memmove(t->data, t->data + t->off, static_cast<size_t>(t->len));
        t->off = 0;
    }
    std::memcpy(t->data + t->off + t->len, data, static_cast<size_t>(len));
    t->len += len;
    return true;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Stall time against the limit, unsigned (a clock gone back counts as past
// it).  The limit is taken in 64 bits: a limit of weeks from the settings
// must not wrap into one of a few milliseconds.
bool stall_past_limit(const dtu_link* link)
{
    uint32_t stalled = tv_ms(dtu_now) - tv_ms(link->txq_time);
    return static_cast<uint64_t>(stalled) > static_cast<uint64_t>(static_cast<uint32_t>(link->txq_timeout)) * 1000u;
}

// The socket takes nothing now: the link stays up and the caller keeps its
// data.  The stall watchdog goes on measuring against the queue as it is.
int refused(dtu_link* link, bool watchdog)
{
    if (watchdog) link->txq_last = tcp_txqueue_get(link);
    return -1;
}

bool watchdog_on(const dtu_link* link) { return link->txq_timeout != 0 && link->txq_last != -1; }

// The stall watchdog before a send: the transmit queue has not moved since
// the last successful send for longer than txq_timeout seconds.  -1 when
// the link was closed for it.
int stall_check(dtu_link* link)
{
    int q = tcp_txqueue_get(link);
    if (q != 0 && q == link->txq_last) {
        dtu_time_now();
        if (tv_is_zero(link->txq_time)) {
            link->txq_time = dtu_now;
        } else if (stall_past_limit(link)) {
            logmsg(3, "(%d)txque write net error\r\n", link->link_no);
            if (link->trans && link->trans->close) link->trans->close(link);
            return -1;
        }
    } else {
        link->txq_time = dtu_time_now();
    }
    return 0;
}

// Sends what the batch gathered so far; the rest stays as the link's tail.
// -1 when the link was closed on a write error.
int send_gathered(dtu_link* link, bool watchdog)
{
    dtu_txpend* t = link->txpend;
    if (!t || !t->gathered) return 0;
    t->gathered = false;
    const uint32_t before = link->net_tx;
    if (dtu_net_flush(link) < 0) return -1;
    if (watchdog && link->net_tx != before) link->txq_last = tcp_txqueue_get(link);
    return 0;
}

// dtu_net_send within a batch, on a TCP link.
int gather(dtu_link* link, const uint8_t* data, int len)
{
    const bool watchdog = watchdog_on(link);
    dtu_txpend* t = link->txpend;
    if (!t || !t->gathered) {
        // The batch's first frame, or the first since a send: as a send
        // of its own, after the watchdog and behind an earlier rest.
        if (watchdog && stall_check(link) < 0) return -1;
        if (dtu_net_pending(link)) {
            if (dtu_net_flush(link) < 0) return -1;
            if (dtu_net_pending(link)) return refused(link, watchdog);
        }
    } else if (t->len + len > DTU_NET_BATCH_MAX) {
        if (send_gathered(link, watchdog) < 0) return -1;
        if (dtu_net_pending(link)) return refused(link, false);
    }
    if (!keep_tail(link, data, len)) {
        write_error(link, ENOBUFS);
        return -1;
    }
    link->txpend->gathered = true;
    return 0;
}

}  // namespace

bool dtu_net_pending(const dtu_link* link) { return link->txpend && link->txpend->len > 0; }

void dtu_net_drop_pending(dtu_link* link)
{
    if (!link->txpend) return;
    link->txpend->len = link->txpend->off = 0;
    link->txpend->gathered = false;
}

void dtu_net_release(dtu_link* link)
{
    std::free(link->txpend);
    link->txpend = nullptr;
}

void dtu_net_batch_begin(dtu_link* link) { link->batch = 1; }

void dtu_net_batch_end(dtu_link* link)
{
    if (!link->batch) return;
    link->batch = 0;
    send_gathered(link, watchdog_on(link));
}

int dtu_net_flush(dtu_link* link)
{
    if (!dtu_net_pending(link)) return 0;
    if (link->fd < 0 || !link->trans || !link->trans->write) {
        dtu_net_drop_pending(link);
        return -1;
    }
    dtu_txpend* t = link->txpend;
    int w = link->trans->write(link->fd, t->data + t->off, t->len, &link->peer);
    if (w < 0) {
        if (would_block(errno)) return 0;
        write_error(link, errno);
        return -1;
    }
    if (w == 0) {
        write_error(link, EPIPE);
        return -1;
    }
    t->off += w;
    t->len -= w;
    link->net_tx += static_cast<uint32_t>(w);
    dtu_write_pkt_stats();
    return 0;
}

int tcp_txqueue_get(dtu_link* link)
{
    int q = 0;
    if (link->fd < 0 || ioctl(link->fd, SIOCOUTQ, &q) < 0) {
        logmsg(3, "(%d)txque get err\r\n", link->link_no);
        return 0;
    }
    char remote[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &link->peer.sin_addr, remote, sizeof remote);
    logmsg(6, "(%d)Get txque %d, Remote %s\r\n", link->link_no, q, remote);
    return q;
}

int dtu_net_send(dtu_link* link, const uint8_t* data, int len)
{
    if (link->fd < 0 || len <= 0) return -1;

    const bool stream = link->trans && link->trans->is_tcp;
    if (stream && link->batch) return gather(link, data, len);

    const bool watchdog = watchdog_on(link);
    if (watchdog && stall_check(link) < 0) return -1;

    // Earlier bytes first.  While the rest of an earlier frame waits, the
    // link takes no new data: the caller keeps it (a serial record stays in
    // the cache) until the socket has drained.
    if (dtu_net_pending(link)) {
        if (dtu_net_flush(link) < 0) return -1;
        if (dtu_net_pending(link)) return refused(link, watchdog);
    }

    int w = link->trans->write(link->fd, data, len, &link->peer);
    if (w == 0) {
        logmsg(3, "(%d)write net zero\r\n", link->link_no);
        return -1;
    }
    if (w < 0) {
        int err = errno;
        // A full socket: nothing was sent, the link stays up.
        if (stream && would_block(err)) return refused(link, watchdog);
        write_error(link, err);
        return -1;
    }
    if (watchdog) link->txq_last = tcp_txqueue_get(link);
    link->net_tx += static_cast<uint32_t>(w);
    dtu_write_pkt_stats();
    // A short send: only the frame's rest waits, and goes out first.
    if (w < len && stream && !keep_tail(link, data + w, len - w)) {
        write_error(link, ENOBUFS);
        return -1;
    }
    return 0;
}

int dtu_net_send_keep(dtu_link* link, const uint8_t* data, int len)
{
    if (dtu_net_send(link, data, len) == 0) return 0;
    // Closed on an error, or a datagram socket (which keeps nothing).
    if (link->fd < 0 || len <= 0 || !link->trans || !link->trans->is_tcp) return -1;
    if (!keep_tail(link, data, len)) {
        write_error(link, ENOBUFS);
        return -1;
    }
    return 0;
}
