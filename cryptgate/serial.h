// The terminal on the downlink serial port, and the uplink serial bridge
// thread that joins a master station on the second serial port to the
// gateway's own uplink server.
#pragma once
#include "cryptgate/gateway.h"

int enc_dw_serial_open(enc_side* side);
int enc_serial_write(enc_serial* serial, enc_buf* buf);
int enc_serial_tx(enc_port* port, enc_buf* buf);
void enc_serial_close(enc_serial* serial);
int enc_serial_fdset(enc_serial* serial, struct timeval* timeout, fd_watch* w);
int enc_serial_service(enc_side* side, fd_watch* w);

void* enc_up_serial_thread(void* arg);
// Starts the bridge thread (uplink mode 6); stops (cancels) it.
void enc_up_serial_start();
void enc_up_serial_stop();
