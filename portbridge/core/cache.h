// The serial cache of an instance: complete serial chunks on their way to
// the links, as records {0xAD, 16-bit little-endian length, data} back to
// back in one 10 MiB buffer allocated per run.
#pragma once
#include <cstdint>

struct dtu_instance;
dtu_instance& dtu_self();

enum { DTU_CACHE_SIZE = 10485760, DTU_CACHE_MARK = 0xAD, DTU_CACHE_HDR = 3 };

struct serial_cache {
    int head;       // oldest record not yet drained
    int tail;       // where the next record goes
    int size;
    uint8_t* base;
    // Records given up for room since the cache was last empty: logged once,
    // when it empties again (or the run ends).
    int drop_records = 0;
    int drop_bytes = 0;
};

// Start of a run: allocates the buffer (empty cache); 0, or -1 without memory.
int dtu_cache_alloc();
// End of a run: frees the buffer with whatever it still holds.
void dtu_cache_free();
bool dtu_cache_empty(const dtu_instance& in = dtu_self());
// True while the cache can take a few more chunks without giving up records:
// a TCP source (the downlink connection) is read only then.
bool dtu_cache_has_room(const dtu_instance& in = dtu_self());
// Appends one record of 1..DTU_SERIAL_RXBUF bytes.  Makes room first: an
// empty cache rewinds, pending records move to the start; when even that
// leaves too little room, the oldest whole records are dropped.  0 or -1
// (no buffer, bad length).
int dtu_cache_append(const uint8_t* data, int len);
// Offers the records, oldest first, to the links by the rules of dtu_cache
// and the connection mode, after the serial ports were read.
void dtu_cache_drain(dtu_instance& in = dtu_self());
