// gnssd's transports: the report link, the NTRIP links and the source-table
// connection all go through these helpers (protocol 1 TCP, else UDP).
#pragma once
#include "gnssd/tx_tail.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>

// Non-zero while the current WAN link is up.
int gps_wan_up();

// TCP keep-alive: idle 60 s, interval 30 s, 5 probes.  gps_tcp_connect
// also turns Nagle off: every message of the links (an RTCM frame, a GGA, a
// report) is complete when sent and must not wait for the peer's delayed
// acknowledgement.
void gps_set_keepalive(int fd);
int gps_udp_socket();
// Connects a non-blocking TCP socket to addr, waiting at most 5 s; the
// connected (still non-blocking) socket, with keep-alive and TCP_NODELAY,
// or -1.
int gps_tcp_connect(const struct sockaddr_in* addr);
// Resolves host (dotted quad or name, first IPv4 address) into *addr and
// opens the link.  A UDP socket is connected to its peer too, so plain
// writes reach the peer and only the peer's datagrams are received.
int gps_net_open(int proto, const char* host, int port, struct sockaddr_in* addr);
ssize_t gps_net_recv(int proto, int fd, void* buf, size_t size);
// One send that never blocks and never raises SIGPIPE: its result (a TCP
// send may be short).  The mount and source-table requests go out this way
// on fresh connections; the loop's messages go through gps_link_send.
ssize_t gps_net_send(int proto, int fd, const void* data, size_t len, const struct sockaddr_in* addr);
// One message on a link of the loop: a datagram, or on TCP the whole
// message with what the socket does not take held in *tail (sent by the
// loop when the socket becomes writable; nothing else may be sent while it
// is held).  len, or -1 (errno).
ssize_t gps_link_send(int proto, int fd, tx_tail* tail, const void* data, size_t len);
// True when nothing more may be sent on the link yet (a TCP tail is held).
bool gps_link_busy(int proto, const tx_tail* tail);

// Opens a tty read/write, non-blocking, not as controlling terminal, and
// sets its line; descriptor or below 0 ("Cannot open %s, %d").
int gps_open_serial(const char* path, int baud, int databits, int stopbits, int parity, int flow, int last);

// Closes *fd when open and marks it closed.
void gps_close(int* fd);
