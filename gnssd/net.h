// gnssd's transports: the report link, the NTRIP links and the source-table
// connection all go through these helpers (protocol 1 TCP, else UDP).
#pragma once
#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>

// Non-zero while the current WAN link is up.
int gps_wan_up();

// TCP keep-alive: idle 60 s, interval 30 s, 5 probes.
void gps_set_keepalive(int fd);
int gps_udp_socket();
// Connects a non-blocking TCP socket to addr, waiting at most 5 s; the
// connected (still non-blocking) socket or -1.
int gps_tcp_connect(const struct sockaddr_in* addr);
// Resolves host (dotted quad or name, first IPv4 address) into *addr and
// opens the link.  A UDP socket is connected to its peer too, so plain
// writes reach the peer and only the peer's datagrams are received.
int gps_net_open(int proto, const char* host, int port, struct sockaddr_in* addr);
ssize_t gps_net_recv(int proto, int fd, void* buf, size_t size);
ssize_t gps_net_send(int proto, int fd, const void* data, size_t len, const struct sockaddr_in* addr);

// Opens a tty read/write, non-blocking, not as controlling terminal, and
// sets its line; descriptor or below 0 ("Cannot open %s, %d").
int gps_open_serial(const char* path, int baud, int databits, int stopbits, int parity, int flow, int last);

// Closes *fd when open and marks it closed.
void gps_close(int* fd);
