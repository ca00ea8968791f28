// The worker thread: keeps the websocket channel to the cloud (open,
// handshake, pings, teardown, reconnect with back-off) and runs one select
// pass per turn over the channel and the session sockets.
#include "cloudtunnel/ct_log.h"
#include "cloudtunnel/proxy.h"

#include "common/platform/buf_file.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// The thread entry uses this one block, so only one worker can run in a process; tests build their
// own and call remoteProxyTurn directly.
static RemoteProxyInfo g_remoteProxyInfo;

// The platform's monotonic clock (hand-driven in tests).
time_t proxyNowSec()
{
    timeval tv{};
    clock_now(&tv);
    // The fraction is dropped, so a difference of two readings may be up to a second too long:
    // 10.9 s to 11.0 s counts as 1.
    return tv.tv_sec;
}

static void stampNow(timespec* ts)
{
    timeval tv{};
    clock_now(&tv);
    ts->tv_sec = tv.tv_sec;
    ts->tv_nsec = tv.tv_usec * 1000;
}

static void sleepMs(RemoteProxyInfo* p, int ms)
{
    if (p->sleep_ms) {
        p->sleep_ms(p, ms);
        return;
    }
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

// Any value besides the three named ones gives the same literal; remoteProxyTurn compares the
// returned pointers to recognise that case.
const char* cloudChannelStateName(int32_t state)
{
    switch (state) {
    case CLOUD_CHANNEL_CLOSED: return "Closed";
    case CLOUD_CHANNEL_TCP_LINKED: return "Tcp linked";
    case CLOUD_CHANNEL_CONNECTED: return "Connected";
    default: return "Error";
    }
}

// "[{...},{...}]" of the configured services; nullptr when it cannot be built.
static char* buildServiceMeta(const ServiceInfo* list, int count)
{
    // The fixed text of one entry takes 70 bytes with its comma, which leaves 86 for the four
    // values. The room is pooled over all entries, and an empty list still gets 160 bytes.
    const size_t size = 156u * static_cast<size_t>(std::max(count, 1)) + 4;
    char* text = static_cast<char*>(calloc(size, 1));
    if (!text)
        return nullptr;
    size_t len = static_cast<size_t>(snprintf(text, size, "["));
    for (const ServiceInfo* s = list; s; s = s->next) {
        if (len >= size - 1) {
            CT_LOG(4, "splice content of local service list error!");
            free(text);
            return nullptr;
        }
        int n = snprintf(text + len, size - len,
                         "%s{\"service_type\":\"%s\",\"service_name\":\"%s\",\"service_ip\":\"%s\",\"service_port\":%d}",
                         s == list ? "" : ",", s->type, s->name, s->ip, s->port);
        if (n < 0 || static_cast<size_t>(n) >= size - len) {
            CT_LOG(4, "splice content of local service list error!");
            free(text);
            return nullptr;
        }
        len += static_cast<size_t>(n);
    }
    if (len + 1 >= size) {
        free(text);
        return nullptr;
    }
    // This overwrites the terminator; the byte after it is still zero from calloc, which is why
    // len + 1 had to fit.
    text[len] = ']';
    return text;
}

void initCloudChannelParams(RemoteProxyInfo* p, RemoteAccessModuleInfo* m)
{
    p->module = m;
    p->cloud_host = m->cloud_host;
    p->cloud_port = m->cloud_port;
    p->ca_file = m->certPath;
    p->tls = m->is_tls_on;
    p->debug = m->is_debug_on;
    p->write_timeout = m->write_timeout;
    p->keepalive_interval = m->keepalive_interval;
    p->ping_interval = static_cast<uint32_t>(m->ping_interval);
    p->product_key = m->product_key;
    p->device_name = m->device_name;
    p->device_secret = m->device_secret;
    p->services = m->services;
}

// ops is kept as a pointer and must outlive p. The service text is built once, so each reconnect
// announces the same list; no services gives [], while a list that does not fit fails the init.
int initRemoteProxyResource(RemoteProxyInfo* p, RemoteAccessModuleInfo* m, const CloudChannelOps* ops)
{
    p->ops = ops;
    if (createRABuffer(&p->recv, RA_BUFFER_SIZE) != 0 || createRABuffer(&p->send, RA_BUFFER_SIZE) != 0 ||
        createRABuffer(&p->local, RA_BUFFER_SIZE) != 0) {
        CT_LOG(3, "cloud channel buffer malloc failed");
        return -1;
    }
    initSessionTable(&p->sessions);
    p->service_meta = buildServiceMeta(m->services, m->service_count);
    if (!p->service_meta) {
        CT_LOG(4, "generate local services info string failed");
        return -1;
    }
    initCloudChannelParams(p, m);
    return 0;
}

// The channel ends first because that still resets the buffers destroyed below. Sessions are
// released again since endCloudChannel returns early when the state is already closed.
void freeRemoteProxyResource(RemoteProxyInfo* p)
{
    endCloudChannel(p);
    releaseAllSessionFromTable(&p->sessions);
    free(p->service_meta);
    p->service_meta = nullptr;
    destroyRABuffer(&p->recv);
    destroyRABuffer(&p->send);
    destroyRABuffer(&p->local);
}

// With last_failed at zero the time waited is the whole clock reading, so once the clock is past
// its first second the next closed turn can open without a delay.
void resetConnectBackoff(RemoteProxyInfo* p)
{
    p->failed_attempts = 0;
    p->last_failed = timespec{};
}

void updateCloudChannelParams(RemoteProxyInfo* p, RemoteAccessModuleInfo* m)
{
    p->debug = m->is_debug_on;
    if (m->settings_changed.load() && m->enabled)
        resetConnectBackoff(p);
    m->settings_changed.store(0);
}

// Five failures per step, capped at 6: 4 gives 0, 12 gives 2 and 30 or more gives 6, so the wait
// runs from 1 s to 64 s.
int getWaitTimeExp(int attempts) { return std::min(attempts / 5, 6); }

// Returns 0 when the wait is over and -1 while it lasts. After 12 failures the wait is 1 << 2 = 4
// s.
int whetherConnectTimeUp(RemoteProxyInfo* p)
{
    const time_t waited = proxyNowSec() - p->last_failed.tv_sec;
    return waited >= (time_t{1} << getWaitTimeExp(p->failed_attempts)) ? 0 : -1;
}

int whetherConnectedStateTimeout(RemoteProxyInfo* p)
{
    return proxyNowSec() - p->last_activity.tv_sec < RA_ANSWER_WAIT_S ? -1 : 0;
}

void recordConnectAttempt(RemoteProxyInfo* p)
{
    p->failed_attempts++;
    stampNow(&p->last_failed);
}

// Does nothing on a closed channel, so callers may repeat it. The back-off is left to them:
// failures before the handshake is done go to recordConnectAttempt, other ends of a running
// channel to resetConnectBackoff.
int endCloudChannel(RemoteProxyInfo* p)
{
    if (p->state == CLOUD_CHANNEL_CLOSED)
        return 0;
    CT_LOG(6, "end the cloud channel.");
    p->ops->close(p->conn);
    p->conn = nullptr;
    releaseAllSessionFromTable(&p->sessions);
    resetRAbuffer(&p->recv);
    resetRAbuffer(&p->send);
    p->local_held = false;
    // A backlog flag left over from the old connection would keep the next one from waiting in
    // select.
    p->cloud_backlog = false;
    p->unanswered_pings = 0;
    p->state = CLOUD_CHANNEL_CLOSED;
    return 0;
}

// A null entry skips that log line, but failed must be set. The formats have to match the
// arguments sendProxyMessage passes: length and pointer for texts, two ints for lengths.
const ProxySendLog kSendHandshake = {"handshake payload:%.*s", "handshak  header:%.*s", "request len:%d,%d",
                                     "request package:%.*s", "handshake send msg failed"};
const ProxySendLog kSendPing = {nullptr, "session keepalive ping header:%.*s,keepalive accumulate number:%d", nullptr,
                                nullptr, "release keepalive ping send msg failed,ret=%d"};
const ProxySendLog kSendReleaseRequest = {nullptr, "release session header:%.*s", nullptr, nullptr,
                                          "release request send msg failed,ret=%d"};
const ProxySendLog kSendVerifyAnswer = {"reponse payload:%.*s", "reponse header:%.*s", "response len:%d,%d",
                                        "reponse package:%.*s", "send verifyAccout response failed!"};
const ProxySendLog kSendReleaseAnswer = {"reponse payload:%.*s", "reponse header:%.*s", "response len:%d,%d",
                                         "reponse package:%.*s", "send release session response failed!"};
const ProxySendLog kSendErrorAnswer = {"reponse  payload:%.*s", "reponse  header:%.*s", nullptr, nullptr,
                                       "remoteAccess_errorResponse send msg failed"};
const ProxySendLog kSendNewSessionAnswer = {nullptr, nullptr, "response len:%d,%d", "reponse package:%.*s",
                                            "send new session response failed!"};

// Sends everything readable in p->send, which the caller has just built, and does not drain it. 0
// means written in full or queued; a short write is a failure.
int sendProxyMessage(RemoteProxyInfo* p, const ProxySendLog& log)
{
    const int len = getRABufferReadLen(&p->send);
    const char* msg = reinterpret_cast<const char*>(getRABufferReadPointer(&p->send));
    const char* sep = len > 0 ? static_cast<const char*>(memmem(msg, static_cast<size_t>(len), RA_SEPARATOR, 4)) : nullptr;
    // The header length includes the 4-byte separator: found at 120 in a message of 154, it gives
    // a header of 124 and a payload of 30.
    const int hlen = sep ? static_cast<int>(sep - msg) + 4 : len;
    if (log.payload)
        CT_LOG(6, log.payload, len - hlen, msg + hlen);
    if (log.header)
        CT_LOG(6, log.header, hlen, msg, p->unanswered_pings);
    if (log.lengths)
        CT_LOG(6, log.lengths, len, hlen + (len - hlen));
    if (log.package)
        CT_LOG(6, log.package, len, msg);
    if (!p->conn) {
        CT_LOG(4, log.failed, -1);
        return -1;
    }
    int w;
    if (p->ops->queue && p->ops->pending(p->conn) > 0) {
        // Behind with earlier messages: this one waits behind them.
        w = p->ops->queue(p->conn, msg, len);
    } else {
        WorkerWait wait(p->module, RA_WRITE_WAIT_MS);
        w = p->ops->write(p->conn, msg, len, p->write_timeout);
    }
    if (w != len) {
        CT_LOG(4, log.failed, w);
        return -1;
    }
    return 0;
}

int sendCloudChannelHandShakeRequest(RemoteProxyInfo* p, const char* service_meta)
{
    if (buildHandshakeMessage(&p->send, p->product_key, p->device_name, p->device_secret, service_meta,
                              time(nullptr)) != 0)
        return -1;
    return sendProxyMessage(p, kSendHandshake);
}

// Counted before it is built or sent, so a channel that cannot send reaches the limit as well.
int sendCloudChannelKeepalivePing(RemoteProxyInfo* p)
{
    p->unanswered_pings++;
    if (buildHeaderOnlyMessage(&p->send, RA_MSG_KEEPALIVE_PING, nullptr, nullptr, time(nullptr)) != 0)
        return -1;
    return sendProxyMessage(p, kSendPing);
}

// With an interval of 5 the first probe goes out after 15 s of silence and two more follow 5 s
// apart, so a dead peer is noticed after about 30 s.
static void setKeepalive(int fd, int interval)
{
    int on = 1, idle = 3 * interval, intvl = interval, cnt = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// A successful open returns without sleeping, so the next turn can look for the answer at once.
// Each other path ends in the pause, which alone keeps a closed or disabled channel from spinning.
void cloudChannelClosedStateProc(RemoteProxyInfo* p, int enabled)
{
    if (enabled && whetherConnectTimeUp(p) == 0) {
        CT_LOG(6, "start to create cloud channel...");
        {
            WorkerWait wait(p->module, RA_OPEN_WAIT_MS);
            p->conn = p->ops->open(p->cloud_host, p->cloud_port, p->ca_file, p->debug, p->tls);
        }
        if (p->conn) {
            int fd = p->ops->socket(p->conn);
            if (fd >= 0)
                setKeepalive(fd, p->keepalive_interval);
            if (sendCloudChannelHandShakeRequest(p, p->service_meta) == 0) {
                resetRAbuffer(&p->recv);
                resetRAbuffer(&p->send);
                p->state = CLOUD_CHANNEL_TCP_LINKED;
                stampNow(&p->last_activity);
                return;
            }
            CT_LOG(4, "send cloud channel HandShake request error!");
        } else {
            CT_LOG(4, "cloud channel open failed");
        }
        // Undone by hand, because the state is still closed and endCloudChannel would return at
        // once.
        p->ops->close(p->conn);
        p->conn = nullptr;
        p->local_held = false;
        releaseAllSessionFromTable(&p->sessions);
        resetRAbuffer(&p->recv);
        resetRAbuffer(&p->send);
        recordConnectAttempt(p);
    }
    sleepMs(p, RA_CLOSED_SLEEP_MS);
}

// Despite its name this serves the TCP-linked state, waiting for the handshake answer;
// remoteProxyTurn pairs cloudChannelHandShakeStateProc with the connected one.
void cloudChannelConnectedStateProc(RemoteProxyInfo* p, int enabled)
{
    if (!enabled) {
        endCloudChannel(p);
        resetConnectBackoff(p);
        return;
    }
    if (localServiceDataProc(p) == -3) {
        endCloudChannel(p);
        recordConnectAttempt(p);
    }
    // The state is checked again since the pass may have completed the handshake, and a loss
    // handled just above must not be counted twice.
    if (p->state == CLOUD_CHANNEL_TCP_LINKED && whetherConnectedStateTimeout(p) == 0) {
        endCloudChannel(p);
        recordConnectAttempt(p);
    }
}

void cloudChannelHandShakeStateProc(RemoteProxyInfo* p, int enabled)
{
    if (!enabled) {
        endCloudChannel(p);
        resetConnectBackoff(p);
        return;
    }
    if (localServiceDataProc(p) == -3) {
        endCloudChannel(p);
        resetConnectBackoff(p);
        // The back-off was just cleared, so this pause is all that slows a channel lost again and
        // again after its handshake.
        sleepMs(p, RA_LOST_SLEEP_MS);
        return;
    }
    // Runs after the data pass, so a pong read there clears the count before it is judged.
    if (cloudChannelKeepalive(p) != 0) {
        endCloudChannel(p);
        resetConnectBackoff(p);
    }
}

void cloudChannelErrorStateProc(RemoteProxyInfo* p, int)
{
    CT_LOG(4, "cloud channel state error! state:%d", p->state);
    endCloudChannel(p);
    resetConnectBackoff(p);
}

int cloudChannelKeepalive(RemoteProxyInfo* p)
{
    if (p->unanswered_pings > RA_MAX_UNANSWERED_PINGS)
        return -1;
    if (static_cast<uint32_t>(proxyNowSec() - p->last_activity.tv_sec) >= p->ping_interval) {
        sendCloudChannelKeepalivePing(p);
        // Stamped even if the send failed; otherwise each following turn would send another ping.
        stampNow(&p->last_activity);
    }
    return 0;
}

// The header must already be consumed, as the payload is read from the buffer's read pointer. A
// refusal leaves the state alone and returns 0, so the channel waits for another answer or the
// time-out. Only code 0 clears earlier failures.
int procCloudChannelHandShakeResponse(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (p->state != CLOUD_CHANNEL_TCP_LINKED) {
        CT_LOG(4, "cloud channel handshake in a error state, now state:%d", p->state);
        return -1;
    }
    int32_t code = -1;
    if (parseProxyProtocolHandShakeResponse(reinterpret_cast<const char*>(getRABufferReadPointer(&p->recv)),
                                            static_cast<size_t>(h->payload_len), &code) != 0)
        return -1;
    CT_LOG(6, "handshake response code is %d!", code);
    if (code == 0) {
        p->state = CLOUD_CHANNEL_CONNECTED;
        stampNow(&p->last_activity);
        resetConnectBackoff(p);
    }
    return 0;
}

void procKeepaliveResponse(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (p->state != CLOUD_CHANNEL_CONNECTED) {
        CT_LOG(4, "recv keepalive pong, but cloud channel does not finish handshake!");
        return;
    }
    p->unanswered_pings = 0;
    CT_LOG(6, "recv keepalive pong,messagID=%s,timestamp:%lu", h->msg_id, static_cast<unsigned long>(h->timestamp));
}

// Returns -3 if the channel has no usable socket and 0 otherwise, even when select fails.
int localServiceDataProc(RemoteProxyInfo* p)
{
    p->ops->log_switch(p->conn, p->debug);
    int ws = p->conn ? p->ops->socket(p->conn) : -1;
    if (ws < 0 || ws >= FD_SETSIZE)
        return -3;
    fd_set wfds;
    FD_ZERO(&p->rfds);
    FD_ZERO(&wfds);
    // Back-pressure: the channel is read only while no session at its limit
    // holds it back for a slow service and our own bytes still waiting in
    // it stay within bounds; while it is behind, the pass also waits for
    // it to become writable.
    const bool behind = proxyChannelBehind(p);
    uint32_t stall_ms = 1000;
    const bool held_back = sessionsHoldChannelBack(p, &stall_ms);
    const bool read_channel = !held_back && proxyChannelTakesAnswers(p);
    // select cannot see data already taken off the socket, so with some waiting the pass polls
    // with a zero time-out.
    const bool waiting_inside =
        read_channel && (p->cloud_backlog || (p->ops->buffered && p->ops->buffered(p->conn) > 0));
    if (read_channel)
        FD_SET(ws, &p->rfds);
    if (behind)
        FD_SET(ws, &wfds);
    LocalSelectSet set{&p->rfds, &wfds, ws, !behind};
    addLocalServiceSockets(p, &set);
    // A session holding the channel back is looked at again when it would
    // count as stalled.
    timeval tmo{0, 0};
    if (!waiting_inside) {
        tmo.tv_sec = stall_ms / 1000;
        tmo.tv_usec = static_cast<suseconds_t>(stall_ms % 1000) * 1000;
    }
    int r = select(set.maxfd + 1, &p->rfds, &wfds, nullptr, &tmo);
    // Leaves before the stamp at the end: an idle pass is no activity, or the ping would never
    // fall due.
    if (r == 0 && !waiting_inside)
        return 0;
    if (r < 0) {
        CT_LOG(4, "failed to select: %s, errno:%d, ret: %d", strerror(errno), errno, r);
        // After an error the sets are undefined, so they are emptied and no socket passes for
        // ready.
        FD_ZERO(&p->rfds);
        FD_ZERO(&wfds);
    }
    if (behind && FD_ISSET(ws, &wfds)) {
        if (p->ops->flush && p->ops->pending(p->conn) > 0)
            p->ops->flush(p->conn);
        // Held local data waits until the queue has drained, which keeps messages in order;
        // without a flush operation, being writable is enough.
        if (p->local_held && !(p->ops->flush && p->ops->pending(p->conn) > 0))
            writeLocalDataMessage(p);
    }
    bool ws_readable = read_channel && (waiting_inside || FD_ISSET(ws, &p->rfds));
    FD_CLR(ws, &p->rfds);
    FD_CLR(ws, &wfds);
    serveLocalServiceSockets(p, &p->rfds, &wfds);
    // The local pass may have left our own bytes pending: look again before
    // reading requests whose answers would meet them.
    if (ws_readable && !cloudChannelMayBeRead(p)) {
        // Remembered so that the next pass allowed to read does not sleep on it.
        p->cloud_backlog = true;
        ws_readable = false;
    }
    if (ws_readable) {
        p->cloud_backlog = false;
        cloudDataProc(p);
    }
    stampNow(&p->last_activity);
    return 0;
}

void remoteProxyTurn(RemoteProxyInfo* p)
{
    RemoteAccessModuleInfo* m = p->module;
    updateCloudChannelParams(p, m);
    // The file is rewritten only when the name it holds changes.
    const char* name = cloudChannelStateName(p->state);
    // All unnamed values fold into one, so moving between two of them does not rewrite the file.
    const int32_t shown = name == cloudChannelStateName(CLOUD_CHANNEL_ERROR) ? CLOUD_CHANNEL_ERROR : p->state;
    // Advances only after a successful write, so a failed one is tried again next turn.
    if (shown != p->state_written && buf_to_file(router_path(RA_STATE_PATH).c_str(), name) == 0)
        p->state_written = shown;
    switch (p->state) {
    case CLOUD_CHANNEL_CLOSED: cloudChannelClosedStateProc(p, m->enabled); break;
    case CLOUD_CHANNEL_TCP_LINKED: cloudChannelConnectedStateProc(p, m->enabled); break;
    case CLOUD_CHANNEL_CONNECTED: cloudChannelHandShakeStateProc(p, m->enabled); break;
    default: cloudChannelErrorStateProc(p, m->enabled); break;
    }
    feedWatchdog(m);
}

// Leaving the not-started state makes platform_create_thread refuse a second worker. The run state
// is read between turns only, so a stop takes effect when the current turn ends.
void* remoteProxyThread(void* arg)
{
    auto* m = static_cast<RemoteAccessModuleInfo*>(arg);
    m->run_state.store(RA_RUN_RUNNING);
    RemoteProxyInfo* p = &g_remoteProxyInfo;
    CT_LOG(6, "remote proxy thread start!");
    feedWatchdog(m);
    p->module = m;
    if (initRemoteProxyResource(p, m, &g_wsChannelOps) != 0) {
        CT_LOG(3, "init remote proxy resource error!");
        return nullptr;
    }
    p->last_failed = timespec{};
    while (m->run_state.load() == RA_RUN_RUNNING)
        remoteProxyTurn(p);
    m->run_state.store(RA_RUN_STOPPED);
    CT_LOG(6, "remote proxy thread exit!");
    return nullptr;
}
