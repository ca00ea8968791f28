// The websocket channel: open (connect, TLS, upgrade), framing through
// wslay's event API with our own byte queues, read one frame, write one
// message with pending-byte completion, close.
#include "cloudtunnel/ws_channel.h"

#include "cloudtunnel/ct_log.h"
#include "cloudtunnel/ws_channel_internal.h"
#include "cloudtunnel/ws_transport.h"
#include "cloudtunnel/ws_upgrade.h"

#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// Carries a client websocket over a plain or TLS socket, with wslay parsing and building frames
// while this code moves the bytes. Opening connects, sends the HTTP upgrade and keeps bytes read
// past the answer in pre, which on_recv drains before the transport. Inbound frames go from
// ws_channel_pump through the wslay callbacks into the frames queue, where readCloudProxyChannel
// pops them. Outbound frames pass through on_send into out, and ws_channel_flush moves them to the
// transport. Once gone is set the socket is closed and writes fail, but queued frames stay
// readable.
CloudChannel::~CloudChannel()
{
    if (ws) wslay_event_context_free(ws);
    if (ssl) SSL_free(ssl);
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
}

void ws_channel_log(CloudChannel* c, int level, const char* fmt, ...)
{
    // Formatting is skipped while the switch is off. Longer lines are cut by vsnprintf to 511
    // characters plus the terminator.
    if (!c || !c->log_on) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    websocketLog(c, level, text, nullptr);
}

void websocketLog(CloudChannel*, int level, const char* text, void*)
{
    // The function name and line number in the debug form are those of this handler, not of the
    // code that logged.
    if (level == WS_LOG_DEBUG)
        CT_LOG(7, "%s, %d %s\r\n", __func__, __LINE__, text);
    else
        CT_LOG(4, "%s", text);
}

void updateLogSwitch(CloudChannel* conn, int on)
{
    if (conn) conn->log_on = on != 0;
}

namespace {

// The socket goes at once, so the worker's next look finds -1; what is
// already in the frame queue can still be read.
void channel_gone(CloudChannel* c)
{
    // A failed receive gets here twice, first from on_recv and then from ws_channel_pump; the
    // check keeps the socket reset and the log line to one.
    if (c->gone) return;
    c->gone = true;
    c->fd.reset();
    ws_channel_log(c, WS_LOG_INFO, "websocket connection closed");
}

ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user)
{
    auto* c = static_cast<CloudChannel*>(user);
    // A full queue leaves the rest in the socket: the cloud is held back by TCP.
    if (c->queued >= WS_RECV_QUEUE_LIMIT || c->gone) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    // Bytes read together with the upgrade answer are older than anything still in the transport,
    // so they must be used up first or the frame stream would be out of order.
    if (c->pre_off < c->pre.size()) {
        size_t n = std::min(len, c->pre.size() - c->pre_off);
        memcpy(buf, c->pre.data() + c->pre_off, n);
        c->pre_off += n;
        if (c->pre_off == c->pre.size()) {
            c->pre.clear();
            c->pre_off = 0;
        }
        return ssize_t(n);
    }
    ssize_t n = c->io->recv(c, buf, len);
    if (n > 0) return n;
    // wslay learns why a callback returned -1 from the error set here. WOULDBLOCK ends
    // wslay_event_recv with 0 and keeps a half-read frame for the next pump; CALLBACK_FAILURE
    // makes it return an error.
    if (n == WS_IO_AGAIN) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    } else {
        if (n == WS_IO_EOF) ws_channel_log(c, WS_LOG_INFO, "the cloud closed the connection");
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        channel_gone(c);
    }
    return -1;
}

// Framed bytes go to our own output queue, whose length is the pending count.
ssize_t on_send(wslay_event_context_ptr, const uint8_t* data, size_t len, int, void* user)
{
    auto* c = static_cast<CloudChannel*>(user);
    // The whole block is taken, so wslay never holds back part of a frame because of a slow
    // socket; partial sends are handled in ws_channel_flush.
    c->out.insert(c->out.end(), data, data + len);
    return ssize_t(len);
}

int on_genmask(wslay_event_context_ptr, uint8_t* buf, size_t len, void*)
{
    // Client frames must be masked with fresh random bytes; a short result counts as failure, so
    // no frame goes out with a partly filled mask.
    return getrandom(buf, len, 0) == ssize_t(len) ? 0 : -1;
}

bool is_data_opcode(uint8_t op)
{
    return op == WSLAY_CONTINUATION_FRAME || op == WSLAY_TEXT_FRAME || op == WSLAY_BINARY_FRAME;
}

void on_frame_start(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* user)
{
    auto* c = static_cast<CloudChannel*>(user);
    // A control frame may come between two fragments but not inside a frame, so clearing cur_open
    // here loses no data frame. It makes the chunk and end callbacks ignore the control payload.
    c->cur_open = is_data_opcode(arg->opcode);
    if (!c->cur_open) {
        if (arg->opcode == WSLAY_PONG) ws_channel_log(c, WS_LOG_DEBUG, "pong received");
        return;
    }
    c->cur = ws_frame{};
    c->cur.opcode = arg->opcode;
    c->cur.fin = arg->fin != 0;
    c->cur.size = arg->payload_length;
    // The announced length comes from the peer, so it is compared with the limit before reserve; a
    // header claiming gigabytes allocates nothing.
    c->cur.too_big = arg->payload_length > WS_FRAME_KEEP_MAX;
    if (!c->cur.too_big) c->cur.data.reserve(size_t(arg->payload_length));
}

void on_frame_chunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg, void* user)
{
    auto* c = static_cast<CloudChannel*>(user);
    // Chunks of an oversized frame are still consumed, which keeps the stream in step, but they
    // are not stored.
    if (c->cur_open && !c->cur.too_big) c->cur.data.insert(c->cur.data.end(), arg->data, arg->data + arg->data_length);
}

void on_frame_end(wslay_event_context_ptr, void* user)
{
    auto* c = static_cast<CloudChannel*>(user);
    if (!c->cur_open) return;
    c->cur_open = false;
    // Counts kept bytes, not the announced size, and readCloudProxyChannel subtracts the same
    // amount. An oversized frame therefore adds 0 but is still queued, so the reader gets its -1.
    c->queued += c->cur.data.size();
    c->frames.push_back(std::move(c->cur));
}

// With 106 framed bytes in out and 10 taken, out_off is 10 and 96 are pending. Frame headers and
// masks count too, so the figure can exceed the payload length.
int pending_bytes(const CloudChannel* c) { return int(c->out.size() - c->out_off); }

void sleep_step(CloudChannel* c)
{
    // Without a socket there is nothing to wait on, so poll with no descriptors serves as a plain
    // sleep of the same length.
    if (c->gone)
        poll(nullptr, 0, WS_WRITE_STEP_MS);
    else
        c->io->wait_writable(c, WS_WRITE_STEP_MS);
}

// One complete-pending call: the bytes still pending, or -1 on an error.
int complete_pending(CloudChannel* c)
{
    if (c->gone) return -1;
    return ws_channel_flush(c);
}

// Collects the upgrade answer: 1 accepted, 0 not yet (the wait ran out), -1 refused or lost.
int wait_upgrade(CloudChannel* c, const ws_upgrade_key& key, uint32_t deadline)
{
    uint8_t chunk[2048];
    for (;;) {
        // The request may leave in pieces, so each turn first pushes what remains of it.
        if (ws_channel_flush(c) < 0) return -1;
        // Reads until the transport has no more before polling, because poll on the socket does
        // not show bytes already held inside the TLS session.
        for (;;) {
            ssize_t n = c->io->recv(c, chunk, sizeof chunk);
            if (n == WS_IO_AGAIN) break;
            if (n <= 0) {
                ws_channel_log(c, WS_LOG_CRITICAL, "connection lost during the websocket upgrade");
                return -1;
            }
            c->pre.insert(c->pre.end(), chunk, chunk + n);
            int r = ws_upgrade_response_check(reinterpret_cast<const char*>(c->pre.data()), c->pre.size(),
                                              key.accept);
            if (r < 0) {
                // Logs the first line of the answer without its carriage return, at most 80 bytes
                // of it; the precision argument matters because pre has no terminator.
                size_t line = std::min<size_t>(c->pre.size(), 80);
                const char* text = reinterpret_cast<const char*>(c->pre.data());
                ws_channel_log(c, WS_LOG_CRITICAL, "websocket upgrade refused: %.*s",
                               int(std::find(text, text + line, '\r') - text), text);
                return -1;
            }
            if (r > 0) {
                // A positive r is the length of the answer. If pre holds 150 bytes and r is 129,
                // the remaining 21 already belong to websocket frames and stay for on_recv.
                c->pre.erase(c->pre.begin(), c->pre.begin() + r);
                c->pre_off = 0;
                return 1;
            }
        }
        short ev = POLLIN;
        if (pending_bytes(c) > 0 || c->ssl_write_wants_read) ev |= POLLOUT;
        int w = ws_wait_fd(c->fd.get(), ev, deadline);
        if (w < 0) return -1;
        if (w == 0) return 0;
    }
}

}  // namespace

int ws_channel_start_framing(CloudChannel* c)
{
    static const wslay_event_callbacks callbacks = {
        on_recv, on_send, on_genmask, on_frame_start, on_frame_chunk, on_frame_end, nullptr,
    };
    if (wslay_event_context_client_init(&c->ws, &callbacks, c) != 0) return -1;
    // Frames are handed out one by one; wslay need not gather messages.
    wslay_event_config_set_no_buffering(c->ws, 1);
    return 0;
}

int ws_channel_flush(CloudChannel* c)
{
    if (c->gone) return -1;
    while (c->out_off < c->out.size()) {
        ssize_t n = c->io->send(c, c->out.data() + c->out_off, c->out.size() - c->out_off);
        // A partial send just moves out_off forward, so the rest need not be shifted; the storage
        // is reset below once everything has been taken.
        if (n > 0) {
            c->out_off += size_t(n);
            continue;
        }
        if (n == WS_IO_AGAIN) break;
        channel_gone(c);
        return -1;
    }
    if (c->out_off == c->out.size()) {
        c->out.clear();
        c->out_off = 0;
    }
    return pending_bytes(c);
}

void ws_channel_pump(CloudChannel* c)
{
    if (c->gone || !c->ws) return;
    // Runs the callbacks above until on_recv reports that it would block or fails, so one call can
    // queue several frames.
    int r = wslay_event_recv(c->ws);
    // Pongs and the answer to a close frame.
    if (wslay_event_want_write(c->ws) && wslay_event_send(c->ws) == 0) ws_channel_flush(c);
    // The channel is marked gone only after the answers were flushed, because ws_channel_flush
    // refuses to send once gone is set.
    if (r != 0) {
        channel_gone(c);
    } else if (wslay_event_get_close_received(c->ws)) {
        ws_channel_log(c, WS_LOG_INFO, "close frame received, status %u",
                       unsigned(wslay_event_get_status_code_received(c->ws)));
        channel_gone(c);
    } else if (!wslay_event_get_read_enabled(c->ws)) {
        // A protocol error: wslay has queued its close frame (sent above).
        ws_channel_log(c, WS_LOG_CRITICAL, "websocket protocol error, closed with status %u",
                       unsigned(wslay_event_get_status_code_sent(c->ws)));
        channel_gone(c);
    }
}

CloudChannel* openCloudProxyChannel(const char* host, const char* port, const char* caFile, int debug, int tls)
{
    auto* c = new (std::nothrow) CloudChannel;
    if (!c || !host || !port) {
        delete c;
        CT_LOG(4, "cannot create the websocket connection");
        return nullptr;
    }
    c->log_on = debug != 0;
    c->io = tls ? &ws_io_tls : &ws_io_plain;

    // The CA file is loaded before any connection is made, so a bad file fails without network
    // traffic.
    if (tls && ws_tls_context(c, caFile) != 0) {
        CT_LOG(4, "cannot load the CA file");
        delete c;
        return nullptr;
    }

    ws_upgrade_key key;
    char request[1024];
    int len = -1;
    if (ws_upgrade_key_new(&key) == 0) len = ws_upgrade_request(request, sizeof request, host, port, key.key);
    // One deadline covers both stages: if the TCP connect uses 2000 of the 3000 ms, the TLS
    // handshake has 1000 left.
    const uint32_t connect_deadline = ws_now_ms() + WS_CONNECT_TIMEOUT_MS;
    // len stays -1 when the key could not be made, and the short circuit then skips connecting.
    bool ok = len > 0 && ws_tcp_connect(c, host, port, connect_deadline) == 0 &&
              (!tls || ws_tls_handshake(c, host, connect_deadline) == 0);
    if (!ok) {
        CT_LOG(4, tls ? "Expected to find proper client connection status, but found error.. "
                      : "ERROR: Expected to find proper client connection status, but found error.. ");
        delete c;
        return nullptr;
    }
    // The request uses the same output queue as later frames, so wait_upgrade can send it with
    // ws_channel_flush.
    c->out.assign(request, request + len);

    // Each wait gets a new 1000 ms deadline, about 3 seconds in total. Partly sent requests and
    // partly received answers stay in out and pre between waits.
    for (int i = 0; i < WS_OPEN_READY_WAITS; i++) {
        int r = wait_upgrade(c, key, ws_now_ms() + WS_OPEN_READY_WAIT_MS);
        if (r < 0) break;
        if (r > 0) {
            if (ws_channel_start_framing(c) != 0) break;
            ws_channel_log(c, WS_LOG_DEBUG, "websocket connection to %s:%s ready", host, port);
            return c;
        }
    }
    CT_LOG(4, "ERROR: connection not ready ");
    delete c;
    return nullptr;
}

int readCloudProxyChannel(CloudChannel* conn, RABuffer* buf, int* fin)
{
    // The transport is touched only when no frame is queued, so frames that arrived ahead of a
    // close are handed out before the closed state shows as -2.
    if (conn && conn->frames.empty()) ws_channel_pump(conn);
    if (!conn || conn->frames.empty()) {
        CT_LOG(7, "%s, %d not receive full package of websocket! OR receive PONG package from cloud.\r\n",
               __func__, __LINE__);
        return -2;
    }
    // The frame leaves the queue before it is checked, so one that does not fit cannot block those
    // behind it.
    ws_frame f = std::move(conn->frames.front());
    conn->frames.pop_front();
    conn->queued -= f.data.size();
    if (f.size == 0) {
        // An empty frame still carries its final flag: a fragmented message
        // ending in an empty frame is complete.
        if (fin) *fin = f.fin ? 1 : 0;
        CT_LOG(4, "can not get cloud message size!");
        return 0;
    }
    // On this failure *fin is left as the caller set it.
    if (f.too_big || !buf || f.size > uint64_t(INT32_MAX) ||
        writeRABuffer(buf, f.data.data(), int32_t(f.data.size())) != 0) {
        CT_LOG(4, "write the cloud channel buffer error!");
        return -1;
    }
    if (fin) *fin = f.fin ? 1 : 0;
    return int(f.size);
}

int writeCloudProxyChannel(CloudChannel* conn, const void* data, int length, int timeoutMs)
{
    if (!conn || conn->gone || !conn->ws || !data || length < 0) return -1;

    if (pending_bytes(conn) > 0) {
        // Gives earlier bytes up to three rounds of 50 ms, about 150 ms. If they remain, the new
        // message is not framed at all, so the caller may offer it again without duplicating it.
        for (int round = 0; round < WS_PENDING_ROUNDS; round++) {
            if (pending_bytes(conn) > 0 && complete_pending(conn) == 0) break;
            sleep_step(conn);
        }
        if (pending_bytes(conn) > 0) return 0;
    }

    wslay_event_msg msg{WSLAY_BINARY_FRAME, static_cast<const uint8_t*>(data), size_t(length)};
    // wslay_event_send runs on_send, which copies the framed message into out, so data need not
    // outlive this call.
    if (wslay_event_queue_msg(conn->ws, &msg) != 0 || wslay_event_send(conn->ws) != 0) return -1;
    int left = ws_channel_flush(conn);
    if (left == 0) return length;
    if (left < 0) return -1;

    int timeout = std::clamp(timeoutMs, int(WS_WRITE_TIMEOUT_MIN_MS), int(WS_WRITE_TIMEOUT_MAX_MS));
    int steps = timeout / WS_WRITE_STEP_MS;
    // Pending bytes include the frame header: 100 payload bytes make a 106-byte frame, and with 10
    // taken 96 are left, giving 4. With nothing taken the difference is -6, hence the floor of 0.
    int count = std::max(0, length - left);
    for (int i = 0; i < steps; i++) {
        if (pending_bytes(conn) == 0) return length;
        int n = complete_pending(conn);
        if (n == 0) return length;
        if (n > 0) count = std::max(0, length - n);
        sleep_step(conn);
    }
    return count;
}

int cloudChannelQueueMessage(CloudChannel* conn, const void* data, int length)
{
    if (!conn || conn->gone || !conn->ws || !data || length < 0) return -1;
    wslay_event_msg msg{WSLAY_BINARY_FRAME, static_cast<const uint8_t*>(data), size_t(length)};
    if (wslay_event_queue_msg(conn->ws, &msg) != 0 || wslay_event_send(conn->ws) != 0) return -1;
    // Bytes still pending count as success here, unlike in writeCloudProxyChannel. They leave with
    // a later flush, so the caller has to keep completing pending writes or pumping.
    return ws_channel_flush(conn) < 0 ? -1 : length;
}

void closeCloudProxyChannel(CloudChannel* conn)
{
    CT_LOG(6, "close cloud channel!");
    if (!conn) return;
    if (!conn->gone && conn->ws) {
        // A polite close frame when the transport takes it now; nobody waits for the answer.
        if (!wslay_event_get_close_sent(conn->ws) && wslay_event_queue_close(conn->ws, WSLAY_CODE_NORMAL_CLOSURE, nullptr, 0) == 0 &&
            wslay_event_send(conn->ws) == 0)
            ws_channel_flush(conn);
        // gone is tested again because the flush just above can fail and drop the socket.
        if (conn->ssl && !conn->gone) SSL_shutdown(conn->ssl);
    }
    delete conn;
}

int cloudChannelSocket(const CloudChannel* conn) { return conn && !conn->gone ? conn->fd.get() : -1; }

// channel_gone does not clear out, so bytes that were never sent are still counted after the
// connection is lost.
int cloudChannelPendingWriteBytes(const CloudChannel* conn) { return conn ? pending_bytes(conn) : 0; }

int cloudChannelCompletePendingWrite(CloudChannel* conn) { return conn ? complete_pending(conn) : -1; }

int cloudChannelBufferedBytes(const CloudChannel* conn)
{
    if (!conn) return 0;
    size_t n = conn->queued + (conn->pre.size() - conn->pre_off);
    // An oversized frame keeps no payload either, so this also makes the caller come back for its
    // -1.
    if (!conn->frames.empty() && n == 0) n = 1;  // empty frames waiting
    if (conn->ssl && !conn->gone) n += size_t(SSL_pending(conn->ssl));
    return int(std::min<size_t>(n, INT32_MAX));
}
