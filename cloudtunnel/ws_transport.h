// The socket and TLS under the websocket channel.
#pragma once
#include "cloudtunnel/ws_channel_internal.h"

// Resolves host:port and connects (non-blocking, until deadline); the
// socket stays non-blocking in c->fd.  0 or -1 (logged through the channel).
int ws_tcp_connect(CloudChannel* c, const char* host, const char* port, uint32_t deadline);
// The TLS client context: peer verification against caFile (the system's
// trust store when caFile is NULL or empty).  0 or -1.
int ws_tls_context(CloudChannel* c, const char* caFile);
// TLS handshake on c->fd, checking the chain and that the certificate names
// host (a DNS name, or an IPv4/IPv6 address text); 0 or -1 (the reason logged).
int ws_tls_handshake(CloudChannel* c, const char* host, uint32_t deadline);
// Waits until fd is ready for events or the deadline passes: 1 ready, 0 time-out, -1 error.
int ws_wait_fd(int fd, short events, uint32_t deadline);
