// The UART101NET server: a thread of its own beside the instance's loop
// that offers the GPS-101 service (start byte 0x88) and the IEC-101
// parameter service to up to five TCP clients on uart101net_port.  What
// the services leave of a client's data is dropped: it never reaches the
// serial ports, the cache or the links.
//
// Shared with the loop thread: the running flag (atomic; the loop starts
// the thread, the thread clears it as its very last step), the dump switch
// (atomic copy taken by the loop at every start call), the link state that
// the parameter table reports (the loop's published count), the parameter
// session (locked inside the service) and the byte-counter file (locked in
// the status writer).  The slots, the status file /tmp/.uart101_st and the
// listener belong to the thread alone.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/link.h"
#include "services/svc_host.h"

enum {
    UART101NET_SLOTS = 5,
    UART101NET_RXBUF = 2048,
    UART101NET_HOLD_MAX = 255 + 6,        // the longest frame either service reads
    UART101NET_NO_CLIENT_MS = 600000,     // one budget while nobody is connected
    UART101NET_CLIENT_WAIT_MS = 5000,     // each wait while clients are
};

// The services' host table of the thread (core/services.cpp): replies
// through dtu_net_send, the loop's published link state, and the dump
// switch below.
extern const svc_host uart101net_host;
// The instance's dump switch, copied by the loop at every start call.
extern std::atomic<bool> uart101net_dump;

// Starts the thread (detached) when it does not run: 0 when it runs or was
// started, -1 when it could not be created ("UART101NET:uart101 can't
// create thread"; the loop tries again at its next pass).
int uart101net_start();
// True from a successful start until the thread has closed everything.
bool uart101net_running();

// The server; ends by itself (set-up failure, wait or accept error, no
// client within the budget).
void* uart101net_thread(void* arg);

// Rewrites /tmp/.uart101_st from the slots: one line per client, in slot
// order, "TCP peer><address>:<port> NA".
void uart101net_write_status();

// What a client has sent of a frame that is not complete yet.
struct uart101net_hold {
    int len;
    uint8_t data[UART101NET_HOLD_MAX];
};

// One read of a client: buf holds the h->len bytes held from before and
// then the n bytes read (room: UART101NET_HOLD_MAX + UART101NET_RXBUF).
// The GPS-101 service answers first, then the parameter service; of what
// they leave only an unfinished frame at the end is kept in h (not when
// the link was closed meanwhile), the rest is dropped.
void uart101net_take(const svc_host* host, dtu_link* link, uart101net_hold* h, uint8_t* buf, int n);

// Where a frame that the client has not finished sending begins in data:
// the first 0x88 that may open a frame running past the end (n when
// there is none).  The bytes from there are kept for the client's next read.
int uart101net_incomplete_tail(const uint8_t* data, int n);
