// The two files through which an instance reports its links: the status
// file (one line per connected link) and the byte-counter file.
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/platform/atomic_file.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"

namespace {

// Written by the loop thread and the UART101NET thread: one writer at a
// time, and readers only ever see a whole file (temporary file + rename).
std::mutex file_lock;

void append(std::string& out, const char* fmt, auto... args)
{
    char line[256];
    int n = std::snprintf(line, sizeof line, fmt, args...);
    if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void write_whole(const char* abs_path, const std::string& text)
{
    atomic_write_file(router_path(abs_path), text, 0644, false);
}

const char* proto_word(const dtu_link& l)
{
    if (!l.proto || !l.proto->state) return "NA";
    switch (l.proto->state(const_cast<dtu_link*>(&l))) {
    case PROTO_UNREG: return "UNREG";
    case PROTO_NA: return "NA";
    case PROTO_REG: return "REG";
    default: return "";
    }
}

const char* kind(const dtu_link& l) { return l.trans && l.trans->is_tcp ? "TCP" : "UDP"; }

}  // namespace

void dtu_write_status()
{
    const dtu_instance& in = dtu_self();
    std::string out;
    for (const dtu_link& l : in.links) {
        if (!l.active || l.fd < 0 || l.peer.sin_addr.s_addr == 0 || l.peer.sin_port == 0) continue;
        char our[INET_ADDRSTRLEN], peer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &l.local.sin_addr, our, sizeof our);
        inet_ntop(AF_INET, &l.peer.sin_addr, peer, sizeof peer);
        append(out, "%d-%d %s ", in.inst, l.link_no, kind(l));
        append(out, "our>%s:%d ", our, ntohs(l.local.sin_port));
        append(out, "peer>%s%s%s:%d ", l.host, l.host[0] ? "@" : "", peer, ntohs(l.peer.sin_port));
        out += proto_word(l);
        out += '\n';
    }
    std::lock_guard<std::mutex> g(file_lock);
    write_whole(dtu_status_path(), out);
}

namespace {

// The loop thread rewrites the byte-counter file at most every
// PKT_FLUSH_MS, and at the latest PKT_FLUSH_MS after a change (it wakes up
// for it); a file rewrite per chunk would cost more than moving the chunk.
constexpr uint32_t PKT_FLUSH_MS = 100;
thread_local bool pkt_deferred = false;
// Whether this thread runs (or ran) an instance's loop.
thread_local bool pkt_loop_thread = false;

// Only the thread that owns the records reads them: the text it wrote last
// is what another thread's rewrite puts in the file again.
void write_pkt_stats_now()
{
    dtu_instance& in = dtu_self();
    std::string out;
    for (const dtu_link& l : in.links) {
        if (!l.active || l.fd < 0) continue;
        append(out, "%d-%d %s ", in.inst, l.link_no, kind(l));
        append(out, "netrcv>%d netsend>%d\n", static_cast<int>(l.net_rx), static_cast<int>(l.net_tx));
    }
    for (const dtu_serial& s : in.serials) {
        if (s.fd < 0) continue;
        append(out, "%d-%d serrcv>%d sersend>%d\n", in.inst, s.port, static_cast<int>(s.ser_rx),
               static_cast<int>(s.ser_tx));
    }
    {
        // One writer at a time, so a rewrite never puts older counters
        // over newer ones.
        std::lock_guard<std::mutex> g(file_lock);
        write_whole(dtu_pkt_path(), out);
        in.pkt.text = std::move(out);
    }
    if (pkt_deferred) {
        in.pkt.dirty = false;
        in.pkt.last_ms = clock_now_ms();
    }
}

// Another thread than the loop's: the loop's last counters again.
void rewrite_published()
{
    dtu_instance& in = dtu_self();
    std::lock_guard<std::mutex> g(file_lock);
    write_whole(dtu_pkt_path(), in.pkt.text);
}

}  // namespace

void dtu_pkt_stats_defer(bool on)
{
    dtu_pkt_state& p = dtu_self().pkt;
    if (!on && p.dirty) write_pkt_stats_now();
    pkt_deferred = on;
    if (on) {
        pkt_loop_thread = true;
        p.loop_owned = true;
    }
}

bool dtu_pkt_stats_due()
{
    const dtu_pkt_state& p = dtu_self().pkt;
    return p.dirty && clock_now_ms() - p.last_ms >= PKT_FLUSH_MS;
}

bool dtu_pkt_stats_dirty() { return dtu_self().pkt.dirty; }

int dtu_pkt_stats_due_in_us()
{
    const dtu_pkt_state& p = dtu_self().pkt;
    uint32_t since = clock_now_ms() - p.last_ms;
    return since >= PKT_FLUSH_MS ? 0 : static_cast<int>(PKT_FLUSH_MS - since) * 1000;
}

void dtu_pkt_stats_flush()
{
    if (dtu_self().pkt.dirty) write_pkt_stats_now();
}

void dtu_write_pkt_stats()
{
    dtu_instance& in = dtu_self();
    if (pkt_deferred) {
        in.pkt.dirty = true;
    } else if (in.pkt.loop_owned && !pkt_loop_thread) {
        rewrite_published();
    } else {
        write_pkt_stats_now();
    }
}
