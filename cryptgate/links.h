// Network links of both sides: TCP client and accepted links, the uplink
// server, descriptor sets, the poll of client links, sending to every
// link, and the status file.
#pragma once
#include "cryptgate/gateway.h"

extern const enc_link_ops enc_tcp_client_ops;
extern const enc_link_ops enc_tcp_accept_ops;

void enc_set_keepalive(int fd);
int enc_resolve(const char* host, int port, sockaddr_in* out);

void enc_tcp_connect(enc_link* link);
void enc_tcp_check(enc_link* link);
int enc_tcp_send(enc_link* link, enc_buf* buf, const sockaddr_in* peer);
int enc_tcp_recv(enc_link* link, enc_buf* buf);
void enc_tcp_close(enc_link* link);

int enc_link_tx(enc_port* port, enc_buf* buf);
void enc_link_close_hook(enc_port* port);
void enc_link_reset(enc_link* link);

int enc_link_cfg(enc_side* side, const char* key);
int enc_link_server(enc_side* side);
int enc_link_fdset(enc_side* side, struct timeval* timeout, fd_watch* w);
int enc_link_poll(enc_side* side, fd_watch* w);
int enc_link_server_service(enc_side* side, fd_watch* w);
int enc_link_send_all(enc_side* side, enc_buf* buf);
// Closes a connected slot: its session freed, "%s(%d)Disconnected", the
// status file rewritten.
void enc_link_drop(enc_side* side, enc_link* link);
// Closes every enabled slot of the side ("%s(%d)Disconnected OUT").
void enc_link_close_all(enc_side* side);
