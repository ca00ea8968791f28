// The serial cache: records written in chunk order, drained in the same
// order to the links' serial_recv slots.
#include "core/cache.h"

#include <cstdlib>
#include <cstring>

#include "common/platform/log.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"


namespace {

int record_len(const serial_cache& c, int at)
{
    return c.base[at + 1] | (c.base[at + 2] << 8);
}

// Room for `need` bytes at the tail.  Keeps the records between head and
// tail whole and in order; gives up whole records, oldest first, only when
// moving them to the start still leaves too little room.
void make_room(serial_cache& c, int need)
{
    if (c.size - c.tail >= need) return;
    if (c.head == c.tail) {
        c.head = c.tail = 0;
        return;
    }
    if (c.size - (c.tail - c.head) < need) {
        int dropped = 0;
        int bytes = 0;
        while (c.head < c.tail && c.size - (c.tail - c.head) < need) {
            int n = record_len(c, c.head) + DTU_CACHE_HDR;
            c.head += n;
            bytes += n;
            dropped++;
        }
        if (c.head > c.tail) c.head = c.tail;
        c.drop_records += dropped;
        c.drop_bytes += bytes;
    }
    memmove(c.base, c.base + c.head, static_cast<size_t>(c.tail - c.head));
    c.tail -= c.head;
    c.head = 0;
}

void log_drops(serial_cache& c)
{
    if (c.drop_records == 0) return;
    logmsg(4, "Serial cache full, dropped %d oldest records (%d bytes)", c.drop_records, c.drop_bytes);
    c.drop_records = c.drop_bytes = 0;
}

// Empty: the burst of drops, if any, is over, and the next record goes to
// the start again, so only the pages that records waiting for a link need
// are ever touched.
void rewind_if_empty(serial_cache& c)
{
    if (c.head < c.tail) return;
    c.head = c.tail = 0;
    log_drops(c);
}

bool offered(dtu_link& l)
{
    if (!l.active || l.fd == -1 || !l.proto || !l.proto->serial_recv) return false;
    return !(l.proto->state && l.proto->state(&l) == PROTO_UNREG);
}

}  // namespace

int dtu_cache_alloc()
{
    dtu_cache_free();
    serial_cache& c = dtu_self().cache;
    c.size = DTU_CACHE_SIZE;
    c.base = static_cast<uint8_t*>(malloc(static_cast<size_t>(c.size)));
    return c.base ? 0 : -1;
}

void dtu_cache_free()
{
    serial_cache& c = dtu_self().cache;
    log_drops(c);
    free(c.base);
    c.base = nullptr;
    c.head = c.tail = 0;
}

bool dtu_cache_empty(const dtu_instance& in) { return in.cache.head >= in.cache.tail; }

bool dtu_cache_has_room(const dtu_instance& in)
{
    const serial_cache& c = in.cache;
    return c.size - (c.tail - c.head) >= 4 * (int{DTU_SERIAL_RXBUF} + int{DTU_CACHE_HDR});
}

int dtu_cache_append(const uint8_t* data, int len)
{
    serial_cache& c = dtu_self().cache;
    if (!c.base || len <= 0 || len > DTU_SERIAL_RXBUF) return -1;
    make_room(c, len + DTU_CACHE_HDR);
    uint8_t* p = c.base + c.tail;
    p[0] = DTU_CACHE_MARK;
    p[1] = static_cast<uint8_t>(len & 0xFF);
    p[2] = static_cast<uint8_t>(len >> 8);
    memcpy(p + DTU_CACHE_HDR, data, static_cast<size_t>(len));
    c.tail += len + DTU_CACHE_HDR;
    return 0;
}

void dtu_cache_drain(dtu_instance& in)
{
    serial_cache& c = in.cache;
    if (!c.base) return;
    // The records of this drain go out to each TCP link in one send.
    const bool any = c.head < c.tail;
    if (any)
        for (dtu_link& l : in.links)
            if (l.active && l.fd >= 0) dtu_net_batch_begin(&l);
    while (c.head < c.tail) {
        int n = record_len(c, c.head);
        const uint8_t* data = c.base + c.head + DTU_CACHE_HDR;
        int taken = 0;
        for (dtu_link& l : in.links) {
            if (!offered(l)) continue;
            int r = l.proto->serial_recv(nullptr, &l, data, n);
            if (r < 0) {
                taken = n;
                break;
            }
            if (r > 0) taken = r;
            // Backup modes: the data goes to the first usable link only.
            if (in.conn_mode == 1 || in.conn_mode == 2) break;
        }
        if (in.cfg.cache != 1) taken = n;
        if (taken != 0) {
            c.head += n + DTU_CACHE_HDR;
            if (c.head > c.tail) c.head = c.tail;
        }
        if (taken != n) break;
    }
    if (any)
        for (dtu_link& l : in.links) dtu_net_batch_end(&l);
    rewind_if_empty(c);
}
