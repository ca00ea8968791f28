// Records of the gateway: ports, link slots, the serial downlink, the two
// sides and the operation tables through which the loop reaches links and
// sessions.
#pragma once
#include "cryptgate/buf.h"
#include "cryptgate/timer.h"
#include "common/platform/fdset.h"

#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>

struct enc_session;
struct enc_side;
struct enc_link;
struct enc_hp_proto;

// Head of every port record: sessions answer on any port through it.
struct enc_port {
    enc_session* session;
    int (*tx_hook)(enc_port* port, enc_buf* buf);  // < 0: failed send
    void (*close_hook)(enc_port* port);            // NULL for the serial port
};

struct enc_link_ops {
    int is_tcp;
    int (*state)(enc_link* link);  // optional; 1 = not usable yet
    int (*timer)(enc_link* link);  // optional tick; non-zero asks for a wake-up within 1 s
    void (*connect)(enc_link* link);
    void (*check)(enc_link* link);  // optional
    int (*recv)(enc_link* link, enc_buf* buf);
    int (*send)(enc_link* link, enc_buf* buf, const sockaddr_in* peer);
    void (*close)(enc_link* link);
};

struct enc_sess_ops {
    int (*alloc)(enc_port* port);
    int (*recv)(enc_side* side, enc_port* port, enc_buf* buf);
    int (*free)(enc_port* port);
};

struct enc_host {
    int port;
    char host[128];
};

struct enc_link : enc_port {
    enc_hp_proto* proto;
    int enabled;
    int number;  // 1..5; 0 = slot not configured
    int connecting_fd;
    int fd;
    sockaddr_in peer;
    sockaddr_in local;
    const enc_link_ops* ops;
    enc_buf* rx;
    int64_t deadline_ms;  // next connect attempt or end of the connect in progress; 0 = unset
    // What the socket did not take at once, sent when it is writable; a
    // link whose tail would overflow is broken and closed by the loop.
    int tail_len;
    int broken;
    uint8_t tail[16384];
};
inline constexpr int ENC_LINK_TAIL = 16384;

inline constexpr int ENC_SERIAL_RING_SIZE = 1048576;

struct enc_serial : enc_port {
    int fd;
    char device[32];
    enc_buf* rx;
    uint8_t* ring;
    int ring_size;
    int ring_read;
    int ring_write;
    int zero_reads;
    int64_t gap_deadline_ms;
};

inline constexpr int ENC_LINKS = 5;

struct enc_side {
    int mode;
    int policy;  // 2: one link enabled at a time, failover on a connect timeout
    int server_port;
    enc_host hosts[ENC_LINKS];
    enc_serial serial;  // downlink mode 3 only
    int listen_fd;
    enc_link links[ENC_LINKS];
    const enc_sess_ops* sess_ops;
};

extern enc_side enc_up;
extern enc_side enc_dw;

// Process-wide values, set at the start of every run.
extern int enc_pkt_dump;         // enc_lkpkt: hex dumps of frames
extern int enc_serial_gap_us;    // enc_sertm in microseconds, 200000 when 0 or less
extern pthread_t enc_up_thread;  // uplink serial bridge thread, 0 when none

// "UP" for the uplink modes 1, 2 and 6, "DW" otherwise.
const char* enc_side_name(const enc_side* side);

int enc_wan_up();

// Side operations.
void enc_side_clear(enc_side* side);
int enc_up_init();
int enc_dw_init();
int enc_up_fdset(struct timeval* timeout, fd_watch* w);
int enc_dw_fdset(struct timeval* timeout, fd_watch* w);
int enc_up_service(fd_watch* w);
int enc_dw_service(fd_watch* w);
int enc_up_close();
int enc_dw_close();

// Transmit entries of the two sides, called by the sessions.
int enc_up_tx(enc_buf* buf);
int enc_dw_tx(enc_buf* buf);

// One run of the gateway (start-up, loop, leaving) after the fork; returns
// when the run ended.
int enc_run();
// One run: forks (the parent exits), then enc_run in the child.
int enc_main();
