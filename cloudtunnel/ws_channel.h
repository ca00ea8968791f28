// The websocket channel to the cloud's remote-debug service: one TLS (or
// plain) websocket client connection, opened and closed by the worker
// thread, read one frame at a time into the receive buffer, written one
// binary message at a time.  libwslay does the framing; this layer does
// the socket, TLS (OpenSSL, peer chain checked against the CA file and
// the endpoint's host name) and the HTTP upgrade, all non-blocking after
// the open.  Only the worker thread calls it.
#pragma once
#include "cloudtunnel/ra_buffer.h"

// The connection handle; nullptr is "none".  It owns its socket, its TLS
// session and its framing context; closeCloudProxyChannel frees all of it.
struct CloudChannel;

enum {
    WS_OPEN_READY_WAITS = 3,        // readiness waits when opening
    WS_OPEN_READY_WAIT_MS = 1000,   // each
    WS_WRITE_STEP_MS = 50,          // pending-write step
    WS_WRITE_TIMEOUT_MIN_MS = 50,
    WS_WRITE_TIMEOUT_MAX_MS = 10000,
    WS_PENDING_ROUNDS = 3,          // rounds for earlier pending bytes before a new write
};

// Library log levels handed to websocketLog.
enum { WS_LOG_DEBUG = 0, WS_LOG_INFO = 1, WS_LOG_CRITICAL = 2 };

// host: name or address text; port: decimal text.  tls != 0: TLS with the
// CA file caFile (the peer's chain and its name must check out); else plain.
// debug != 0 routes the layer's own log lines to websocketLog from the start.
// Returns a connection whose upgrade has been accepted, or nullptr (logged,
// nothing left behind).
CloudChannel* openCloudProxyChannel(const char* host, const char* port, const char* caFile, int debug, int tls);

// Takes the next complete websocket frame (text, binary or continuation;
// control frames are answered inside) and appends its payload to buf:
//   > 0  payload bytes appended; *fin = 1 for the message's final frame, else 0
//     0  a frame without payload (nothing appended; *fin still set from the frame)
//    -1  the payload does not fit buf (buf unchanged, the frame dropped)
//    -2  no complete frame now (also once the connection is closed)
int readCloudProxyChannel(CloudChannel* conn, RABuffer* buf, int* fin);

// Sends data as one binary message.  Returns length when all of it has
// gone out (at once or within timeoutMs, clamped to 50..10000, of 50 ms
// steps), -1 on an error or a closed connection, else the bytes counted as
// written (0 when earlier bytes were still pending and this message was not
// queued).  Anything but length is a failure for the caller.
int writeCloudProxyChannel(CloudChannel* conn, const void* data, int length, int timeoutMs);

// Logs "close cloud channel!", sends a close frame when it can, and frees
// the connection.  nullptr: only the log line.
void closeCloudProxyChannel(CloudChannel* conn);

// on != 0: the layer's own log lines go to websocketLog; 0: dropped.
void updateLogSwitch(CloudChannel* conn, int on);

// The log handler: level WS_LOG_DEBUG gives a debug line, any other level
// a warning (priority 4) with the text.
void websocketLog(CloudChannel* conn, int level, const char* text, void* user);

// The connection's socket for select and socket options, or -1 once the
// connection is gone (peer closed, close frame, I/O error) or conn is nullptr.
int cloudChannelSocket(const CloudChannel* conn);

// Bytes of earlier writes (and control-frame answers) not yet on the wire.
int cloudChannelPendingWriteBytes(const CloudChannel* conn);

// Hands pending bytes on as far as the socket takes them now, without
// waiting: the bytes still pending, or -1 when the connection is gone.
int cloudChannelCompletePendingWrite(CloudChannel* conn);

// Frames data as one binary message behind the bytes still pending and
// hands on what the transport takes now, without waiting.  Returns length
// (the message will go out in order), or -1 on an error or a closed
// connection.
int cloudChannelQueueMessage(CloudChannel* conn, const void* data, int length);

// Bytes already taken off the socket but not yet handed out by
// readCloudProxyChannel (select does not see them): when > 0, read again
// without waiting for the socket.
int cloudChannelBufferedBytes(const CloudChannel* conn);
