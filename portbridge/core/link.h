// Network links of one portbridge instance: the link record, the transport
// table and the link-protocol table, and the routines every protocol uses.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

struct dtu_link;

// Transport of a link: TCP or UDP, client or accepted server side.
// Six words in this order; an empty word is a null operation.
struct dtu_trans_ops {
    int is_tcp;                                      // 1 TCP, 0 UDP
    int (*open)(dtu_link* link);                     // start a client connection
    int (*check_open)(dtu_link* link);               // complete a non-blocking connect
    int (*read)(int fd, uint8_t* buf, int size);     // once: bytes, 0 or -1
    int (*write)(int fd, const uint8_t* data, int len, const sockaddr_in* peer);
    void (*close)(dtu_link* link);
};

// Link protocol.  Eight slots in this order; the loop tests every slot
// before calling it.  The context argument carries nothing: it is handed on
// unchanged to dtu_serial_send.
enum { PROTO_NA = 0, PROTO_UNREG = 1, PROTO_REG = 2 };
struct dtu_proto_ops {
    int (*state)(dtu_link* link);                                        // 0 NA, 1 UNREG, 2 REG
    int (*heartbeat)(void* ctx, dtu_link* link);                         // non-zero: come back within ~1 s
    void (*start)(dtu_link* link);
    void (*stop)(dtu_link* link);
    int (*net_recv)(void* ctx, dtu_link* link, const uint8_t* data, int len);
    void* spare5;
    void* spare6;
    int (*serial_recv)(void* ctx, dtu_link* link, const uint8_t* data, int len);  // >0 taken, 0 not, <0 used up
};

// Bytes of a frame that a short send left unsent; flushed before any further
// send on the link (the loop then waits for the socket to become writable).
struct dtu_txpend;

struct dtu_link {
    int active;
    int link_no;                 // 1..5; 0 in a free server slot
    int connecting_fd;           // TCP connect in progress; -1 none
    int fd;                      // connected socket; -1 none
    sockaddr_in peer;
    sockaddr_in local;
    char devid[32];
    char number[32];
    const dtu_trans_ops* trans;
    const dtu_proto_ops* proto;
    int server_port;
    int local_port;
    char host[128];
    char reg_str[32];
    char heart_str[32];
    char prefix_str[32];
    int heart_interval;          // seconds
    int no_escape;
    void* priv;                  // protocol's private record
    int redial_count;
    int redial_total;
    int allowed;
    struct timeval stamp;
    struct timeval data_time;
    int txq_last;                // -1: stall watchdog off
    int txq_timeout;             // seconds; 0 off
    struct timeval txq_time;
    uint32_t net_rx;
    uint32_t net_tx;
    dtu_txpend* txpend;          // unsent tail of the last frame, or null
    int batch;                   // TCP sends gathered until dtu_net_batch_end
};

enum { DTU_MAX_LINKS = 5, DTU_FRAME_BUF = 2048, DTU_NET_RXBUF = 2048 };


// Transports.
extern const dtu_trans_ops tcp_client_trans;
extern const dtu_trans_ops udp_client_trans;
extern const dtu_trans_ops tcp_server_trans;
extern const dtu_trans_ops udp_server_trans;

// Link protocols.
extern const dtu_proto_ops PLAIN_ops;
extern const dtu_proto_ops ZRTCP_ops;
extern const dtu_proto_ops RWZRTCP_ops;
extern const dtu_proto_ops ZRUDP_ops;
extern const dtu_proto_ops HP_ops;
extern const dtu_proto_ops MBGW_ops;
extern const dtu_proto_ops CONV101_ops;

// Frame buffer of the link protocols: valid only within one operation.
extern uint8_t frame_buf[DTU_FRAME_BUF];

// Sends toward the network through the link's transport: 0 when the frame
// was sent (the rest of a short send is kept and goes out first when the
// socket can take more), -1 when nothing was sent: the socket is full or
// still holds back the rest of an earlier frame (the link stays up; the
// caller keeps its data), or the transport was closed on a write error.
int dtu_net_send(dtu_link* link, const uint8_t* data, int len);
// Logs "(%d)Reset\r\n", closes the transport, rewrites the status file.
void dtu_link_reset(dtu_link* link);
// Rewrites the status file / the byte-counter file of the instance.
void dtu_write_status();
void dtu_write_pkt_stats();
// On the loop thread the byte-counter rewrites are gathered: while on, a
// rewrite only marks the file stale, and the loop brings it up to date when
// dtu_pkt_stats_due() says so and before it waits for events.
void dtu_pkt_stats_defer(bool on);
bool dtu_pkt_stats_due();
bool dtu_pkt_stats_dirty();
// Microseconds until a stale byte-counter file is due for its rewrite.
int dtu_pkt_stats_due_in_us();
void dtu_pkt_stats_flush();
// Resolves link->host and server_port into link->peer; 0 or -1.
int dtu_resolve(dtu_link* link);
// Fills addr (zeroed first) with AF_INET, the port and the host's address;
// a dotted address is taken as it stands.  0 or -1.
int dtu_resolve(const char* host, int port, sockaddr_in* addr);
// WAN check of the instance.
int dtu_wan_up();
int dtu_any_link_up();
// Closes a link's sockets (the TCP transports' close).
void link_close(dtu_link* link);

// Transport operations shared by the transport tables and their users.
int tcp_client_connect(dtu_link* link);
int tcp_client_check(dtu_link* link);
int udp_client_open(dtu_link* link);
int sock_read(int fd, uint8_t* buf, int size);
int sock_write(int fd, const uint8_t* data, int len, const sockaddr_in* peer);
int udp_server_read(int fd, uint8_t* buf, int size);
int udp_server_write(int fd, const uint8_t* data, int len, const sockaddr_in* peer);
void udp_server_close(dtu_link* link);

// TCP keep-alive: idle time and probe interval `seconds` (60 when 0), 3 probes.
void set_tcp_keepalive(int fd, int seconds);
// Bytes still in the kernel's transmit queue of the link's TCP socket; 0 when unknown.
int tcp_txqueue_get(dtu_link* link);

// Unsent rest of one short TCP send (one frame at most).  A frame longer
// than DTU_TXPEND_MAX bytes that meets a short send closes the link as a
// write error does.
enum { DTU_TXPEND_MAX = 65536 };
// True while the link holds bytes that a short send left unsent; the loop
// then waits for the link's socket to become writable.
bool dtu_net_pending(const dtu_link* link);
// Sends what the tail holds (the socket was found writable): 0 when the
// tail is empty or still kept, -1 when the link was closed on an error.
int dtu_net_flush(dtu_link* link);
// Forgets the tail (the connection it belonged to is gone).
void dtu_net_drop_pending(dtu_link* link);
// dtu_net_send for a frame that has no other keeper (a reply the peer
// asked for): what a full socket refuses waits whole in the link's tail and
// goes out, in order, when the socket drains.  0 when sent or kept, -1 when
// the link was closed (on a write error, or a tail that cannot take it).
int dtu_net_send_keep(dtu_link* link, const uint8_t* data, int len);
// Frees the link's send buffer (a record being wiped or going away).
void dtu_net_release(dtu_link* link);

// Gathered sends.  Between dtu_net_batch_begin and dtu_net_batch_end what
// dtu_net_send is given for a TCP link is appended to the link's send
// buffer, and the frames go out together in one send at the end (or first,
// when the next frame would take the buffer past DTU_NET_BATCH_MAX bytes).
// TCP carries a byte stream, so the centre receives the same bytes in the
// same order, with a system call for many frames instead of one each.  A
// frame counts as sent once it is in the buffer; a frame that finds an
// earlier send's rest still waiting is refused as without gathering.  The
// stall watchdog looks at the queue before the first frame of a batch and
// after each send.  UDP links send each frame at once, one datagram each.
enum { DTU_NET_BATCH_MAX = 32768 };
void dtu_net_batch_begin(dtu_link* link);
// Sends what the batch gathered; what the socket does not take stays as
// the link's tail.
void dtu_net_batch_end(dtu_link* link);

// Link tables from the settings (run set-up).
void dtu_load_clients();
int tcp_server_open();
int udp_server_open();

// One row of dtu_clientmode taken apart and checked; see clients.cpp.
struct client_row {
    int type;
    char devid[32];
    int heart_interval;
    char host[128];
    int server_port;
    int enable;
    char reg_str[32];
    char heart_str[32];
    char number[32];
    int no_escape;
    int inst;
    int local_port;
    int txq_timeout;
    char prefix_str[32];
};
// Splits one row text (modified in place) into a client_row: 0, or -1 when
// the row has fewer than 9 fields.
int client_row_parse(char* text, client_row* row);
// The transport and protocol of a client link type; false when the type is rejected.
bool client_type_ops(int type, const dtu_trans_ops** trans, const dtu_proto_ops** proto);
