// What the registration link protocols share: the ownership of their private
// records, the heartbeat and acknowledgement timers, and the printing of
// received ids.  (proto_priv, the record of the plain, ZRTCP and ZRUDP links,
// is plain.h's.)
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "core/instance.h"
#include "core/link.h"
#include "protocols/plain.h"  // proto_priv

// ---------------------------------------------------------------------------
// Ownership of private records.
//
// A run of the loop ends without stopping the protocols, and a link's type
// may change in the settings before the next run, so the record a start finds
// in dtu_link.priv may belong to another protocol, with another layout.  Every
// record begins with its owner tag (priv_head), set when priv_take<T> makes
// it: a start reuses a record only when it carries its own type's tag and
// otherwise frees the other one through that record's own tag.  A record
// without a tag was not made here and is let go, never written or freed.

struct priv_kind {
    void (*destroy)(priv_head* rec);
};

template <class T>
const priv_kind* priv_kind_of()
{
    static const priv_kind kind{[](priv_head* rec) { delete static_cast<T*>(rec); }};
    return &kind;
}

// The record in link->priv as its tag (link->priv always holds a priv_head*).
inline priv_head* priv_head_of(const dtu_link* link)
{
    return link ? static_cast<priv_head*>(link->priv) : nullptr;
}

// The link's record when it is of type T, else nullptr.
template <class T>
T* priv_get(const dtu_link* link)
{
    priv_head* h = priv_head_of(link);
    return h && h->owner == priv_kind_of<T>() ? static_cast<T*>(h) : nullptr;
}

// Frees the link's record (whatever protocol made it) and empties priv.
inline void priv_release(dtu_link* link)
{
    priv_head* h = priv_head_of(link);
    if (!h) return;
    link->priv = nullptr;
    if (h->owner) h->owner->destroy(h);
}

// A fresh record of type T in link->priv: the one there when it is a T,
// reset to its initial values, else a new one (another protocol's record is
// freed first).  nullptr when memory is short (priv is then empty).
template <class T>
T* priv_take(dtu_link* link)
{
    T* rec = priv_get<T>(link);
    if (rec) {
        *rec = T{};
    } else {
        priv_release(link);
        rec = new (std::nothrow) T{};
        if (!rec) return nullptr;
        link->priv = static_cast<priv_head*>(rec);
    }
    rec->owner = priv_kind_of<T>();
    return rec;
}

// The start of a protocol on a link: its record from priv_take<T>.  Short of
// memory it logs "(%d)memory err" (or, for the converter, "malloc fail") and
// resets the link; nullptr then.
enum class proto_start_log { numbered, converter };
template <class T>
T* proto_start_record(dtu_link* link, proto_start_log how = proto_start_log::numbered)
{
    T* rec = priv_take<T>(link);
    if (rec) return rec;
    if (how == proto_start_log::numbered)
        logmsg(3, "(%d)memory err\r\n", link->link_no);
    else
        logmsg(3, "malloc fail");
    dtu_link_reset(link);
    return nullptr;
}

// The start of a registering protocol: its record of type T in the state
// `first`, then its heartbeat at once, so the registration goes out.
template <class T>
void proto_start_registering(dtu_link* link, int first, int (*heartbeat)(void* ctx, dtu_link* link))
{
    T* p = proto_start_record<T>(link);
    if (!p) return;
    p->state = first;
    if (heartbeat) heartbeat(nullptr, link);
}

// ---------------------------------------------------------------------------
// Timers.  Times follow the millisecond rule of the monotonic clock.

inline struct timeval proto_now() { return dtu_time_now(); }

// Heartbeat due: the elapsed time since `since`, taken as unsigned, is at
// least the link's interval.  An interval of 0 makes it due on every tick.
inline bool proto_heartbeat_due(const dtu_link* link, const struct timeval& since)
{
    uint32_t elapsed = tv_ms(proto_now()) - tv_ms(since);
    return elapsed >= static_cast<uint32_t>(link->heart_interval) * 1000u;
}

enum { PROTO_ACK_TIMEOUT_MS = 10000 };

// Acknowledgement timed out: the elapsed time since `since`, taken as a
// signed 32-bit value, is at least 10 s.
inline bool proto_ack_timed_out(const struct timeval& since)
{
    return tv_diff_ms(proto_now(), since) >= PROTO_ACK_TIMEOUT_MS;
}

// ---------------------------------------------------------------------------
// Received ids in log lines: at most `max` bytes, ending at a NUL, with
// anything unprintable shown as '.', so a centre cannot write control
// characters into the log or make it read past the frame.
struct proto_id_text {
    char text[33];
};
inline proto_id_text proto_printable_id(const uint8_t* bytes, size_t avail, size_t max)
{
    proto_id_text out{};
    size_t n = avail < max ? avail : max;
    if (n > sizeof out.text - 1) n = sizeof out.text - 1;
    size_t i = 0;
    for (; i < n && bytes[i] != 0; ++i) out.text[i] = (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
    out.text[i] = '\0';
    return out;
}

// Copies `n` bytes of a NUL-padded text field: the text's bytes, then NUL
// bytes after its end (whatever the field holds past its first NUL).
inline void proto_put_text(uint8_t* out, const char* field, size_t field_size, size_t n)
{
    size_t i = 0;
    for (; i < n && i < field_size && field[i] != '\0'; ++i) out[i] = static_cast<uint8_t>(field[i]);
    for (; i < n; ++i) out[i] = 0;
}
