// The serial-to-network half of the bridge: reading the ports, cutting the
// byte stream into chunks by line silence or size, and handing each chunk
// through the receive filters to the serial cache.
#include "core/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "core/cache.h"
#include "core/connmgr.h"
#include "core/filters.h"
#include "core/instance.h"
#include "core/link.h"
#include "protocols/mbgw.h"

namespace {

enum { MAX_ZERO_READS = 5 };

bool is_downlink(const dtu_serial& s) { return s.trans != nullptr; }

// The link the filters name in their answers: the first connected link,
// when the WAN check of this pass passed.
dtu_link* filter_link(dtu_instance& in)
{
    if (!in.wan_passed) return nullptr;
    for (dtu_link& l : in.links)
        if (l.active && l.fd >= 0) return &l;
    return nullptr;
}

// Reads once; -1 when the run must end.  *full: the read filled what it
// asked for, so the port may hold more.
int read_port(dtu_instance& in, dtu_serial& s, bool* full)
{
    *full = false;
    if (is_downlink(s)) {
        int n = s.trans->read ? s.trans->read(s.fd, s.rxbuf, DTU_SERIAL_RXBUF) : -1;
        if (n > 0) {
            s.ser_rx += static_cast<uint32_t>(n);
            dtu_write_pkt_stats();
            if (in.showpkt) {
                logmsg(6, "DOWN TCP>");
                DUMP_BUFFER(n, s.rxbuf);
            }
            s.rxlen = n;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            logmsg(6, "Down link Disconnected");
            dtu_loop_forget(s.fd);
            close(s.fd);
            s.fd = -1;
            s.rxlen = 0;
            s.txhead = s.txtail = 0;  // queued for the connection that is gone
            dtu_serial_log_drops(s);
        }
        return 0;
    }

    // What the port holds, in one call, behind the chunk in assembly (always
    // shorter than the limit); the receive step cuts it into chunks.  A
    // limit of 0 asks for nothing, and so reads nothing.
    int want = dtu_serial_chunk_limit(s) > 0 ? DTU_SERIAL_READ_MAX - s.rxlen : 0;
    if (want < 0) want = 0;
    int n = static_cast<int>(read(s.fd, s.rxbuf + s.rxlen, static_cast<size_t>(want)));
    if (n > 0) {
        *full = n == want;
        s.ser_rx += static_cast<uint32_t>(n);
        dtu_write_pkt_stats();
        if (in.showpkt) {
            logmsg(6, "(%d)SER>", s.port);
            DUMP_BUFFER(n, s.rxbuf + s.rxlen);
        }
        s.zero_reads = 0;
        s.rxlen += n;
        // One silence timer for the instance: a byte on either port keeps
        // the other port's chunk open too.
        in.silence_time = dtu_time_now();
    } else if (n == 0) {
        s.zero_reads++;
        logmsg(6, "Com read zero %d/%d: %d", s.zero_reads, MAX_ZERO_READS, errno);
        if (s.zero_reads >= MAX_ZERO_READS) return -1;
    } else if (errno != EINTR && errno != EAGAIN) {
        logmsg(6, "Read %s err %d", s.dev, errno);
        perror("Com read err");
        return -1;
    }
    return 0;
}

// Silence so far, in microseconds.  Measured finer than the millisecond
// rule so that a chunk ends as soon as dtu_inval has passed, not up to two
// rounded milliseconds later: every Modbus or FT1.2 answer pays this wait.
int64_t silence_us(const dtu_instance& in, const timeval& now)
{
    return (static_cast<int64_t>(now.tv_sec) - in.silence_time.tv_sec) * 1000000 +
           (static_cast<int64_t>(now.tv_usec) - in.silence_time.tv_usec);
}

// The bytes held after the last whole chunk complete a chunk of their own:
// every downlink read is one, otherwise more than dtu_inval ms of silence,
// or, in the Modbus gateway, a whole reply to the request on the bus.
bool rest_complete(const dtu_instance& in, const dtu_serial& s, const uint8_t* data, int len)
{
    if (is_downlink(s)) return true;
    if (silence_us(in, dtu_time_now()) > static_cast<int64_t>(s.inval) * 1000) return true;
    return in.cfg.mode == 2 && in.cfg.server_type == 7 && mbgw_reply_whole(in, data, len);
}

// One complete chunk through the filters into the cache.
void pass_chunk(dtu_instance& in, const dtu_serial& s, uint8_t* data, int len)
{
    int left = dtu_filter_chunk(s.fd, filter_link(in), data, len);
    if (left > 0) dtu_cache_append(data, left);
}

// Cuts what the port's buffer holds into chunks: whole chunks of the
// port's limit first, then the rest when it is complete; an incomplete rest
// moves to the start of the buffer and waits.
void cut_chunks(dtu_instance& in, dtu_serial& s)
{
    const int limit = dtu_serial_chunk_limit(s);
    int off = 0;
    if (limit > 0 && !is_downlink(s))
        for (; s.rxlen - off >= limit; off += limit) pass_chunk(in, s, s.rxbuf + off, limit);
    int rest = s.rxlen - off;
    if (rest > 0 && rest_complete(in, s, s.rxbuf + off, rest)) {
        pass_chunk(in, s, s.rxbuf + off, rest);
        rest = 0;
    }
    if (rest > 0 && off > 0) memmove(s.rxbuf, s.rxbuf + off, static_cast<size_t>(rest));
    s.rxlen = rest;
}

}  // namespace

bool dtu_serial_chunk_pending(const dtu_instance& in)
{
    for (const dtu_serial& s : in.serials)
        if (s.fd >= 0 && s.rxlen > 0) return true;
    return false;
}

int dtu_serial_chunk_wait_us(dtu_instance& in)
{
    // Wake up as soon as the silence that ends a pending chunk has passed,
    // so a request/answer protocol (Modbus RTU, FT1.2) pays dtu_inval and
    // not a whole 10 ms tick on every answer.
    int best = 999999;
    const timeval now = dtu_time_now();
    for (const dtu_serial& s : in.serials) {
        if (s.fd < 0 || s.rxlen == 0 || is_downlink(s)) continue;
        int64_t left = static_cast<int64_t>(s.inval) * 1000 + 1 - silence_us(in, now);
        int us = left <= 0 ? 0 : (left >= 999999 ? 999999 : static_cast<int>(left));
        if (us < best) best = us;
    }
    return best;
}

int dtu_serial_receive_step(const fd_set* readable, dtu_instance& in)
{
    for (dtu_serial& s : in.serials) {
        bool ready = s.fd >= 0 && readable && FD_ISSET(s.fd, readable);
        // A read that fills the whole buffer leaves more in the port: read
        // again in this pass (the same chunks, fewer wake-ups).
        for (int round = 0; round < DTU_SERIAL_READS_PER_PASS; round++) {
            bool full = false;
            if (ready && read_port(in, s, &full) < 0) return -1;
            if (s.rxlen > 0) cut_chunks(in, s);
            if (!ready || !full || is_downlink(s) || s.fd < 0) break;
        }
    }
    return 0;
}
