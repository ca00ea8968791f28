// The select loop of one instance run: its state and one pass.
#pragma once
#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>

#include "core/link.h"

struct dtu_loop_state {
    int tcp_srv = -1;       // TCP server's listening socket (server types 5, 7, 10)
    int udp_srv = -1;       // UDP server's socket (server type 11)
    int downlink_srv = -1;  // downlink server's listening socket
    struct timeval tmo{};   // select timeout; seconds 0 on the first pass
    uint8_t rxbuf[DTU_NET_RXBUF];
};

// One pass of the loop: 0 to go on, -1 when the run must end.
int dtu_loop_pass(dtu_loop_state& st);
// Accepts one connection of the TCP server into the first free slot;
// -1 when the accept failed (the run ends).
int dtu_server_accept(int listen_fd);
// Reads the link once from the loop's buffer and hands the data on; closes
// the link on end of stream or a read error.
void dtu_link_read(dtu_link& l, uint8_t* buf);
