// Serial ports of one portbridge instance and the writer toward them.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

struct dtu_link;
struct dtu_trans_ops;
struct dtu_instance;
dtu_instance& dtu_self();

// DTU_SERIAL_RXBUF is the largest chunk (and a downlink read).  A serial
// port is read DTU_SERIAL_READ_MAX bytes at a time, what its driver holds in
// one call (a tty hands over at most 4 KiB a read), and the bytes are cut
// into chunks in memory: whole chunks of the port's limit, then the rest,
// which waits for the line's silence.
enum { DTU_SERIAL_RXBUF = 1024, DTU_SERIAL_READ_MAX = 8192, DTU_SERIAL_RING = 1048576, DTU_MAX_SERIAL = 2 };

// A TCP stream toward a port is held back in the centre's socket rather than
// in the ring: the loop reads TCP links only while every ring has room for
// a full network read (and what a protocol may make of it) below
// DTU_SERIAL_FLOW_HOLD bytes.  A ring that would run past
// DTU_SERIAL_FLOW_WINDOW while holding little brings its bytes back to the
// start, so only the window's pages are touched while a stream flows.  The
// rest of the ring is headroom for UDP datagrams, which cannot be held back.
// Reads of one serial port in one pass at most, while each read fills the
// whole read buffer (the port holds more).
enum { DTU_SERIAL_READS_PER_PASS = 8 };

enum { DTU_SERIAL_FLOW_HOLD = 32768, DTU_SERIAL_FLOW_WINDOW = 131072, DTU_SERIAL_READ_ROOM = 4096 };

struct dtu_serial {
    int port;                    // 1 or 2; 0 in downlink mode
    int fd;                      // -1 none
    int mtu;
    int inval;                   // ms of silence that end a chunk
    char dev[32];
    const dtu_trans_ops* trans;  // downlink mode: tcp_server_trans
    sockaddr_in peer;            // downlink peer
    uint8_t rxbuf[DTU_SERIAL_READ_MAX];  // the chunk being assembled at its start
    int rxlen;                   // bytes of it (below the chunk limit between passes)
    uint8_t* txbuf;              // output ring
    int txsize;
    int txhead;
    int txtail;
    int zero_reads;
    uint32_t ser_rx;
    uint32_t ser_tx;
    // Messages that met a full ring since it was last empty: logged once,
    // when the ring empties again (or the run ends).
    int drop_msgs;
    int drop_bytes;
    int drop_link;               // link number of the burst's first drop
    // Messages that met a full port (EAGAIN) since one was last taken whole:
    // the first is logged at once, the count when the burst ends.
    int busy_msgs;
    int busy_link;
};

// Writes the message to every open serial port of the instance, queueing
// what a port does not take in its output ring; always 0.
int dtu_serial_send(void* arg, dtu_link* link, const uint8_t* data, int len);

// Opens the ports that belong to this instance with their stored line
// settings; 0, or -1 when the run cannot go on.  An instance that owns no
// port stays here for good (dtu_serial_idle).
int dtu_serial_open();
// Downlink mode: the listening socket of the downlink TCP server, or -1.
int downlink_server_open();
// Downlink mode, listening socket readable: the newest connection takes the
// place of port 1.  0, or -1 when the run must end.
int downlink_accept(int listen_fd);
// True while every output of the instance (serial rings, the downlink
// connection's ring) has room for a full network read within its window:
// only then does the loop read its TCP links.
bool dtu_serial_takes_net_read(const dtu_instance& in = dtu_self());
// Logs the drops of the burst that a ring holds and the messages that met a
// full port, if any, and starts new bursts (the port or the run ends).
void dtu_serial_log_drops(dtu_serial& s);
// Writes once from the output ring of a port that select found writable.
void dtu_serial_drain(dtu_serial* s);
// End of a run: frees the rings and closes the ports (and the downlink).
void dtu_serial_close_all();

// True when an open port holds bytes of a chunk that is not complete yet.
bool dtu_serial_chunk_pending(const dtu_instance& in = dtu_self());
// Microseconds (below one second) until the silence that completes a pending chunk.
int dtu_serial_chunk_wait_us(dtu_instance& in = dtu_self());
// Reads the readable ports, completes chunks, runs them through the receive
// filters and appends what is left to the serial cache.  0, or -1 when the
// run must end (read failure, fifth zero-length read in a row).
int dtu_serial_receive_step(const fd_set* readable, dtu_instance& in = dtu_self());

inline bool dtu_serial_ring_empty(const dtu_serial& s) { return s.txhead == s.txtail; }
// Bytes queued in the port's output ring.
int dtu_serial_ring_used(const dtu_serial& s);
// Largest chunk the port assembles: dtu_mtu when it is 0..1024, else 1024.
int dtu_serial_chunk_limit(const dtu_serial& s);

// What an instance without a port of its own does: wait for good.  Tests
// replace it so that dtu_serial_open returns instead.
extern void (*dtu_serial_idle)();
