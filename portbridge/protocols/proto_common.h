// What the registration link protocols share: the ownership of their private
// records, the heartbeat and acknowledgement timers, and the printing of
// received ids.  (proto_priv, the record of the plain, ZRTCP and ZRUDP links,
// is plain.h's.)
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "common/platform/clock.h"
#include "core/instance.h"
#include "core/link.h"
#include "protocols/plain.h"  // proto_priv

// ---------------------------------------------------------------------------
// Ownership of private records.
//
// A run of the loop ends without stopping the protocols, and a link's type
// may change in the settings before the next run, so the record a start finds
// in dtu_link.priv may belong to another protocol, with another layout.  Every
// record is therefore made through priv_take<T>, which remembers its type: a
// start reuses a record only when it is of its own type and otherwise frees
// the other one properly before making its own.  A pointer that was not made
// here is never written through or freed (it is let go).  Records live in
// malloc'ed memory, so a protocol that frees link->priv with free() still
// frees one of these correctly.

struct priv_kind {
    void (*destroy)(void* rec);
};

template <class T>
const priv_kind* priv_kind_of()
{
    static const priv_kind kind{[](void* rec) {
        static_cast<T*>(rec)->~T();
        std::free(rec);
    }};
    return &kind;
}

struct priv_entry {
    void* rec;
    const priv_kind* kind;
};

// The records alive in this process.  Only a handful (one per link), so a
// plain list, behind a lock in case a second thread ever runs a protocol.
inline std::mutex& priv_lock()
{
    static std::mutex m;
    return m;
}
inline std::vector<priv_entry>& priv_records()
{
    static std::vector<priv_entry> v;
    return v;
}

inline const priv_kind* priv_kind_locked(const void* rec)
{
    for (const priv_entry& e : priv_records())
        if (e.rec == rec) return e.kind;
    return nullptr;
}

// The link's record when it is of type T, else nullptr.
template <class T>
T* priv_get(const dtu_link* link)
{
    if (!link || !link->priv) return nullptr;
    std::lock_guard<std::mutex> g(priv_lock());
    return priv_kind_locked(link->priv) == priv_kind_of<T>() ? static_cast<T*>(link->priv) : nullptr;
}

// Frees the link's record (whatever protocol made it) and empties priv.
inline void priv_release(dtu_link* link)
{
    if (!link || !link->priv) return;
    void* rec = link->priv;
    link->priv = nullptr;
    const priv_kind* kind = nullptr;
    {
        std::lock_guard<std::mutex> g(priv_lock());
        auto& v = priv_records();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->rec == rec) {
                kind = it->kind;
                v.erase(it);
                break;
            }
        }
    }
    if (kind) kind->destroy(rec);
}

// A fresh record of type T in link->priv: the one there when it is a T,
// reset to its initial values, else a new one (another protocol's record is
// freed first).  nullptr when memory is short (priv is then empty).
template <class T>
T* priv_take(dtu_link* link)
{
    if (T* own = priv_get<T>(link)) {
        own->~T();
        return new (own) T{};
    }
    priv_release(link);
    void* mem = std::malloc(sizeof(T));
    if (!mem) return nullptr;
    T* rec = new (mem) T{};
    try {
        std::lock_guard<std::mutex> g(priv_lock());
        auto& v = priv_records();
        // An entry at this address is stale: its record was freed by a
        // protocol that does not use these helpers.
        std::erase_if(v, [rec](const priv_entry& e) { return e.rec == rec; });
        v.push_back({rec, priv_kind_of<T>()});
    } catch (...) {
        rec->~T();
        std::free(mem);
        return nullptr;
    }
    link->priv = rec;
    return rec;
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
