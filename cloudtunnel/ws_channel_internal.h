// Inside of the websocket channel, for its own files, its tests and its
// fuzz target: the connection record and the byte transport under it.
#pragma once
#include "cloudtunnel/ws_channel.h"
#include "common/platform/unique_fd.h"

#include <openssl/ssl.h>
#include <wslay/wslay.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <vector>

// Results of a transport call besides a positive byte count.
enum { WS_IO_AGAIN = -1, WS_IO_EOF = -2, WS_IO_ERROR = -3 };

enum {
    WS_CONNECT_TIMEOUT_MS = 3000,        // TCP connect and TLS handshake together
    WS_RECV_QUEUE_LIMIT = 256 * 1024,    // payload bytes held before the socket is left unread
    WS_FRAME_KEEP_MAX = 1024 * 1024,     // a longer frame is read and dropped (read gives -1)
};

// The bytes under the framing: the socket, TLS on it, or memory in tests.
struct ws_io_ops {
    ssize_t (*recv)(CloudChannel* c, uint8_t* buf, size_t len);
    ssize_t (*send)(CloudChannel* c, const uint8_t* buf, size_t len);
    // Waits at most ms for the transport to take more bytes; 0, or -1 on an error.
    int (*wait_writable)(CloudChannel* c, int ms);
};

extern const ws_io_ops ws_io_plain;
extern const ws_io_ops ws_io_tls;

struct ws_frame {
    uint8_t opcode = 0;
    bool fin = false;
    bool too_big = false;   // payload not kept
    uint64_t size = 0;      // payload length announced by the frame
    std::vector<uint8_t> data;
};

struct CloudChannel {
    const ws_io_ops* io = nullptr;
    void* io_user = nullptr;             // the memory transport's state
    unique_fd fd;
    SSL_CTX* ssl_ctx = nullptr;
    SSL* ssl = nullptr;
    bool ssl_write_wants_read = false;
    wslay_event_context_ptr ws = nullptr;
    bool log_on = false;
    bool gone = false;                   // peer closed, close frame or I/O error: socket -1

    std::vector<uint8_t> pre;            // read ahead of the framing (after the upgrade answer)
    size_t pre_off = 0;
    std::vector<uint8_t> out;            // framed bytes not yet taken by the transport
    size_t out_off = 0;
    std::deque<ws_frame> frames;         // complete data frames not yet read
    size_t queued = 0;                   // their kept payload bytes
    ws_frame cur;                        // the data frame being received
    bool cur_open = false;

    CloudChannel() = default;
    CloudChannel(const CloudChannel&) = delete;
    CloudChannel& operator=(const CloudChannel&) = delete;
    ~CloudChannel();
};

// Makes the framing context of a connection whose upgrade is done; 0 or -1.
int ws_channel_start_framing(CloudChannel* c);
// Reads what the transport has into the frame queue and sends the answers
// to control frames; marks the channel gone on close, end of stream or error.
void ws_channel_pump(CloudChannel* c);
// Hands framed bytes to the transport; the bytes still pending, or -1 when
// the channel is gone.
int ws_channel_flush(CloudChannel* c);
// The channel's own lines, through websocketLog while its log switch is on.
void ws_channel_log(CloudChannel* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Monotonic milliseconds (the real clock: these waits are on real sockets).
uint32_t ws_now_ms();
