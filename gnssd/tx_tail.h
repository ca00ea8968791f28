// The unsent tail of one message on a non-blocking stream socket.
//
// A single-threaded loop must not wait for a peer that stops reading, and a
// peer must never get half a message followed by the start of another.  A
// message is handed to tx_tail_send whole: what the socket does not take at
// once is kept here, and the loop sends it (tx_tail_flush) once the socket
// selects writable.  While a tail is held, nothing else may be sent on the
// socket: the caller keeps its next message (and stops taking its input) and
// watches the socket for writing.  A peer that takes nothing for too long
// has stopped: the caller gives the link up with tx_tail_abort, which
// resets the connection so that the kept half message never reaches it.
//
//   if (tx_tail_held(&t)) w.want_write(fd);
//   ...
//   if (w.writable(fd) && tx_tail_flush(&t, fd) < 0) fail();
//   tx_tail_note_progress(&t, fd, clock_now_ms());
//   if (tx_tail_age_ms(&t, clock_now_ms()) >= kLimitMs) tx_tail_abort(&t, &fd);
//   if (!tx_tail_held(&t) && tx_tail_send(&t, fd, msg, len) < 0) fail();
//
// Storage is fixed (no allocation): a message longer than kTxTailMax that
// meets a full socket fails with EMSGSIZE, as an error would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int kTxTailMax = 2048;

struct tx_tail {
    uint8_t buf[kTxTailMax];
    int len = 0;            // bytes held, from off
    int off = 0;
    uint32_t since_ms = 0;  // when the peer last took something (clock_now_ms)
    int queued = -1;        // bytes the peer had not taken then (-1 unknown)
};

// True while bytes of a message wait for the socket.
inline bool tx_tail_held(const tx_tail* t) { return t->len > 0; }

// Sends data[0, len) on fd, or keeps what the socket does not take (the
// tail must be empty).  len when sent or kept; -1 on an error (errno).
ssize_t tx_tail_send(tx_tail* t, int fd, const void* data, size_t len);

// Sends what is held: 0 all sent (or nothing held), 1 part still held,
// -1 on an error (errno; the tail is kept for tx_tail_abort).
int tx_tail_flush(tx_tail* t, int fd);

// While a tail is held: restarts its age when the peer has taken bytes of
// the socket's queue since the last look, so that a slow peer that reads is
// told from one that has stopped.
void tx_tail_note_progress(tx_tail* t, int fd, uint32_t now_ms);

// Milliseconds since the tail was held or the peer last took something
// (wrapping rule); 0 when none is held.
int32_t tx_tail_age_ms(const tx_tail* t, uint32_t now_ms);

// Forgets the tail (the socket was closed elsewhere).
void tx_tail_drop(tx_tail* t);

// Closes *fd (and marks it -1).  With a tail held the connection is reset
// rather than closed in order, so the peer never receives the half message.
void tx_tail_abort(tx_tail* t, int* fd);
