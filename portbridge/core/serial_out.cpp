// Output toward the serial ports: the direct write, the 1 MiB output ring
// of each port and its drain.
#include "core/serial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "common/platform/log.h"
#include "core/instance.h"
#include "core/link.h"

namespace {

// The downlink connection stands in for port 1: it has no ring and no line.
bool is_downlink(const dtu_serial& s) { return s.trans != nullptr; }

// Suspending and restarting the output unsticks a UART whose transmitter
// stalled (flow control lost a XON); harmless when the line is fine.
void restart_output(int fd)
{
    tcflow(fd, TCOOFF);
    tcflow(fd, TCOON);
}

int port_write(const dtu_serial& s, const uint8_t* data, int len)
{
    if (s.trans && s.trans->write) return s.trans->write(s.fd, data, len, &s.peer);
    return static_cast<int>(write(s.fd, data, static_cast<size_t>(len)));
}

int ring_free(const dtu_serial& s)
{
    if (s.txtail < s.txhead) return s.txhead - s.txtail;
    return s.txsize - (s.txtail - s.txhead);
}

// An empty ring starts again at its beginning, and a ring holding little
// brings its bytes back there before it would run past the flow window:
// while a TCP stream flows the ring never touches pages beyond the window.
void ring_rewind(dtu_serial& s, int r)
{
    if (s.txhead == s.txtail) {
        s.txhead = s.txtail = 0;
        return;
    }
    int used = s.txtail - s.txhead;
    if (s.txhead < s.txtail && s.txtail + r > DTU_SERIAL_FLOW_WINDOW && used + r <= DTU_SERIAL_FLOW_WINDOW / 2) {
        memmove(s.txbuf, s.txbuf + s.txhead, static_cast<size_t>(used));
        s.txhead = 0;
        s.txtail = used;
    }
}

// Queues r bytes behind what the ring holds.  The ring never becomes full
// (full would read as empty): a message that meets too little room first
// drops the oldest queued bytes.  Only UDP gets here with a full ring: the
// loop stops reading TCP links long before.
void ring_queue(dtu_serial& s, const dtu_link* link, const uint8_t* data, int r)
{
    if (s.txsize <= 0 || !s.txbuf) {
        // No ring to keep the rest in.
        if (s.drop_msgs++ == 0) s.drop_link = link ? link->link_no : 0;
        s.drop_bytes += r;
        return;
    }
    ring_rewind(s, r);
    if (r >= ring_free(s)) {
        if (s.drop_msgs++ == 0) s.drop_link = link ? link->link_no : 0;
        if (!is_downlink(s)) restart_output(s.fd);
        int used = dtu_serial_ring_used(s);
        int drop = std::min(std::max(r, 4096), used);
        s.drop_bytes += drop;
        s.txhead = (s.txhead + drop) % s.txsize;
        if (r > s.txsize - 1 - (used - drop)) {
            // Larger than the whole ring: only its newest bytes can be kept.
            s.drop_bytes += (used - drop) + r - (s.txsize - 1);
            s.txhead = s.txtail;
            data += r - (s.txsize - 1);
            r = s.txsize - 1;
        }
        if (s.txhead == s.txtail) s.txhead = s.txtail = 0;
    }
    int to_end = s.txsize - s.txtail;
    if (r < to_end) {
        memcpy(s.txbuf + s.txtail, data, static_cast<size_t>(r));
        s.txtail += r;
    } else {
        memcpy(s.txbuf + s.txtail, data, static_cast<size_t>(to_end));
        memcpy(s.txbuf, data + to_end, static_cast<size_t>(r - to_end));
        s.txtail = r - to_end;
    }
}

}  // namespace

int dtu_serial_ring_used(const dtu_serial& s)
{
    if (s.txhead <= s.txtail) return s.txtail - s.txhead;
    return s.txsize - s.txhead + s.txtail;
}

bool dtu_serial_takes_net_read(const dtu_instance& in)
{
    for (const dtu_serial& s : in.serials)
        if (s.fd >= 0 && dtu_serial_ring_used(s) > DTU_SERIAL_FLOW_HOLD - DTU_SERIAL_READ_ROOM) return false;
    return true;
}

namespace {

void log_ring_drops(dtu_serial& s)
{
    if (s.drop_msgs == 0) return;
    logmsg(4, "(%d)serial(downlink tcp) sndbuf overflow %d bytes in %d messages\r\n", s.drop_link, s.drop_bytes,
           s.drop_msgs);
    s.drop_msgs = s.drop_bytes = 0;
}

// A port that stays full under back-pressure would log every message that
// meets it: the first of a burst is logged, the rest counted until a message
// is taken whole again.
void note_busy_port(dtu_serial& s, const dtu_link* link, int err)
{
    if (s.busy_msgs++ > 0) return;
    s.busy_link = link ? link->link_no : 0;
    logmsg(3, "(%d)write serial error %d\r\n", s.busy_link, err);
}

void log_busy_burst(dtu_serial& s)
{
    if (s.busy_msgs > 1)
        logmsg(3, "(%d)write serial error %d in %d messages\r\n", s.busy_link, EAGAIN, s.busy_msgs);
    s.busy_msgs = 0;
}

}  // namespace

void dtu_serial_log_drops(dtu_serial& s)
{
    log_ring_drops(s);
    log_busy_burst(s);
}

int dtu_serial_send(void* /*arg*/, dtu_link* link, const uint8_t* data, int len)
{
    if (len <= 0 || !data) return 0;
    for (dtu_serial& s : dtu_self().serials) {
        if (s.fd < 0) continue;
        int w = 0;
        if (dtu_serial_ring_empty(s)) w = port_write(s, data, len);
        if (w == len) {
            s.ser_tx += static_cast<uint32_t>(w);
            dtu_write_pkt_stats();
            log_busy_burst(s);
            continue;
        }
        if (w < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) note_busy_port(s, link, err);
            else logmsg(3, "(%d)write serial error %d\r\n", link ? link->link_no : 0, err);
            if (!is_downlink(s)) restart_output(s.fd);
            w = 0;
        }
        s.ser_tx += static_cast<uint32_t>(w);
        dtu_write_pkt_stats();
        ring_queue(s, link, data + w, len - w);
    }
    return 0;
}

void dtu_serial_drain(dtu_serial* s)
{
    if (!s || s->fd < 0 || !s->txbuf || s->txsize <= 0) return;
    int w = 0;
    if (s->txtail < s->txhead)
        w = port_write(*s, s->txbuf + s->txhead, s->txsize - s->txhead);
    else if (s->txhead < s->txtail)
        w = port_write(*s, s->txbuf + s->txhead, s->txtail - s->txhead);
    if (w > 0) {
        s->ser_tx += static_cast<uint32_t>(w);
        dtu_write_pkt_stats();
        s->txhead = (s->txhead + w) % s->txsize;
        if (s->txhead == s->txtail) {
            // Empty: the burst of drops, if any, is over; start at the beginning.
            s->txhead = s->txtail = 0;
            log_ring_drops(*s);
        }
    } else if (w == 0) {
        logmsg(3, "Write serial zero");
    } else {
        logmsg(3, "Write serial error %d", errno);
        if (!is_downlink(*s)) restart_output(s->fd);
    }
}
