// Serial ports of one portbridge instance and the writer toward them.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct dtu_link;
struct dtu_trans_ops;

enum { DTU_SERIAL_RXBUF = 1024, DTU_SERIAL_RING = 1048576, DTU_MAX_SERIAL = 2 };

struct dtu_serial {
    int port;                    // 1 or 2; 0 in downlink mode
    int fd;                      // -1 none
    int mtu;
    int inval;                   // ms of silence that end a chunk
    char dev[32];
    const dtu_trans_ops* trans;  // downlink mode: tcp_server_trans
    sockaddr_in peer;            // downlink peer
    uint8_t rxbuf[DTU_SERIAL_RXBUF];
    int rxlen;
    uint8_t* txbuf;              // output ring
    int txsize;
    int txhead;
    int txtail;
    int zero_reads;
    uint32_t ser_rx;
    uint32_t ser_tx;
};

extern dtu_serial dtu_serials[DTU_MAX_SERIAL];

// Writes the message to every open serial port of the instance, queueing
// what a port does not take in its output ring; always 0.
int dtu_serial_send(void* arg, dtu_link* link, const uint8_t* data, int len);
