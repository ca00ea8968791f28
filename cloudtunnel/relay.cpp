// The messages of the cloud on an open channel, the sessions to local
// services and the account check.  Runs in the worker thread.
//
// Session bytes:
//  - cloud to local: what a full local socket does not take is held with
//    the session (up to RA_SESSION_HOLD_MAX plus one message) and sent when
//    the socket is writable again.  A session at its limit holds the
//    channel back while its service is slow; once it has stalled for
//    RA_SESSION_STALL_MS the channel is read on (pings, pongs, the other
//    sessions) and the stalled session's data is dropped and logged until
//    its service takes some again; the session stays open;
//  - local to cloud: local sockets are read only while the channel holds no
//    pending bytes of earlier messages;
//  - answers, release requests and pings are never dropped for a channel
//    that is behind: they are queued behind its pending bytes.
#include "cloudtunnel/account.h"
#include "cloudtunnel/ct_log.h"
#include "cloudtunnel/proxy.h"

#include "common/platform/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#define CT_DEBUG(fmt, ...) CT_LOG(7, "%s, %d " fmt "\r\n", __func__, __LINE__, ##__VA_ARGS__)

static char g_commonBuffer[RA_COMMON_BUFFER_SIZE];

// Room before the payload of a local-data message for its header.
enum { LOCAL_HEADER_ROOM = RA_BUFFER_SIZE - RA_MAX_LOCAL_DATA };

static bool channelOpen(RemoteProxyInfo* p)
{
    if (p->state == CLOUD_CHANNEL_CONNECTED)
        return true;
    CT_LOG(4, "cloud channel does not finish handshake!");
    return false;
}

static const char* payloadOf(RemoteProxyInfo* p) { return reinterpret_cast<const char*>(getRABufferReadPointer(&p->recv)); }

static int answerError(RemoteProxyInfo* p, const ProxyProtocolHeader* h, int code, const char* message)
{
    if (buildErrorAnswer(&p->send, code, message, h->msg_id, time(nullptr)) != 0)
        return -1;
    return sendProxyMessage(p, kSendErrorAnswer);
}

int sendCloudChannelReleaseSessionRequest(RemoteProxyInfo* p, const char* msg_id, const char* session_id)
{
    if (buildHeaderOnlyMessage(&p->send, RA_MSG_RELEASE_SESSION, msg_id, session_id, time(nullptr)) != 0)
        return -1;
    return sendProxyMessage(p, kSendReleaseRequest);
}

// Tells the cloud and forgets the session (its socket is closed).
static void releaseLocalSession(RemoteProxyInfo* p, const char* id_in)
{
    char id[RA_SESSION_ID_SIZE];
    snprintf(id, sizeof id, "%s", id_in);
    sendCloudChannelReleaseSessionRequest(p, nullptr, id);
    releaseOneSessionFromTable(&p->sessions, id);
}

// ---- cloud messages ----

void cloudDataProc(RemoteProxyInfo* p)
{
    int fin = 0;
    for (;;) {
        int r = p->ops->read(p->conn, &p->recv, &fin);
        if (r == -1) {
            resetRAbuffer(&p->recv);
            return;
        }
        if (r == -2)
            return;
        if (!fin) {
            CT_DEBUG("this websocket message not have Fin flag!");
            continue;
        }
        ProxyProtocolHeader h{};
        if (getRemoteAccessProtocolHeader(&p->recv, &h) != 0) {
            resetRAbuffer(&p->recv);
            continue;
        }
        CT_LOG(6, "header len:%d", h.header_len);
        CT_LOG(6, "header: %.*s", h.header_len, payloadOf(p));
        moveRABufferReadPointer(&p->recv, h.header_len);
        const int left = getRABufferReadLen(&p->recv);
        if (h.payload_len != left) {
            CT_LOG(4, "payload length info is error!payloadlen:%d, datalen:%d", h.payload_len, left);
        } else {
            switch (h.msg_type) {
            case RA_MSG_RESPONSE: procCloudChannelResponse(p, &h); break;
            case RA_MSG_NEW_SESSION: newSession(p, &h); break;
            case RA_MSG_RELEASE_SESSION: releaseSession(p, &h); break;
            case RA_MSG_VERIFY_ACCOUNT: procVerifyAccount(p, &h); break;
            case RA_MSG_CLOUD_DATA: procCloudChannelData(p, &h); break;
            case RA_MSG_KEEPALIVE_PONG: procKeepaliveResponse(p, &h); break;
            default: CT_LOG(4, "recv error websocket package! msgType:%d ", h.msg_type); break;
            }
        }
        resetRAbuffer(&p->recv);
        fin = 0;
        // Back-pressure: leave the rest in the channel while a session's
        // local service holds it back or our own messages are too far behind.
        if (!cloudChannelMayBeRead(p)) {
            p->cloud_backlog = true;
            return;
        }
    }
}

void procCloudChannelResponse(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (strcmp(h->msg_id, RA_HANDSHAKE_MSG_ID) == 0) {
        procCloudChannelHandShakeResponse(p, h);
        return;
    }
    CT_LOG(6, "recv release session response.payload:%.*s", h->payload_len, payloadOf(p));
}

static const ServiceInfo* findService(RemoteProxyInfo* p, const NewSessionRequest& req)
{
    for (const ServiceInfo* s = p->services; s; s = s->next) {
        if (strcmp(s->type, req.service_type) == 0 && strcmp(s->name, req.service_name) == 0 &&
            strcmp(s->ip, req.service_ip) == 0 && s->port == req.service_port)
            return s;
    }
    return nullptr;
}

// A connected non-blocking socket to the service, or -1.
static int connectLocalService(RemoteProxyInfo* p, const ServiceInfo* svc)
{
    char port[16];
    snprintf(port, sizeof port, "%d", svc->port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(svc->ip, port, &hints, &res) != 0) {
        CT_LOG(4, "unknown hostAddr: %s", svc->ip);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            CT_LOG(4, "socket create failed");
            continue;
        }
        char text[INET6_ADDRSTRLEN] = "";
        int aport = 0;
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            aport = ntohs(in->sin_port);
        } else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            aport = ntohs(in6->sin6_port);
        }
        CT_LOG(6, "Servier Ip: %s, port: %d", text, aport);
        int rc;
        {
            WorkerWait wait(p->module, RA_LOCAL_CONNECT_MS + 2000);
            rc = connectWithUnblock(fd, a->ai_addr, a->ai_addrlen, RA_LOCAL_CONNECT_MS);
        }
        if (rc == 0) {
            CT_LOG(6, "local socket connect successfully");
            break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

void newSession(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (!channelOpen(p))
        return;
    char sid[RA_ID_LEN + 1];
    snprintf(sid, sizeof sid, "%s", rand_string_static());
    NewSessionRequest req{};
    parseProxyProtocolNewSessionPayload(payloadOf(p), static_cast<size_t>(h->payload_len), &req);
    if (getSessionNumFromTable(&p->sessions) >= RA_MAX_SESSIONS) {
        CT_LOG(4, "session table is limited");
        answerError(p, h, RA_ERR_SESSION_INSERT, "socketfd insert error");
        return;
    }
    const ServiceInfo* svc = findService(p, req);
    if (!svc) {
        answerError(p, h, RA_ERR_SERVICE_UNAVAILABLE, "LE local service is not available");
        return;
    }
    int fd = connectLocalService(p, svc);
    if (fd < 0) {
        CT_LOG(4, "failed to connect to local service");
        answerError(p, h, RA_ERR_SERVICE_UNAVAILABLE, "LE local service is not available");
        return;
    }
    if (addOneSessionToTable(&p->sessions, sid, fd, svc) != 0) {
        CT_LOG(4, "failed to alloc new session");
        close(fd);
        answerError(p, h, RA_ERR_SESSION_INSERT, "memory error");
        return;
    }
    if (buildNewSessionAnswer(&p->send, h->msg_id, sid, time(nullptr)) != 0 || sendProxyMessage(p, kSendNewSessionAnswer) != 0)
        CT_LOG(4, "cloud channel response to new session error!session_id:%s, msgID:%s", sid, h->msg_id);
}

void releaseSession(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (!channelOpen(p))
        return;
    releaseOneSessionFromTable(&p->sessions, h->token);
    if (buildReleaseSessionAnswer(&p->send, h->msg_id, h->token, time(nullptr)) == 0 && sendProxyMessage(p, kSendReleaseAnswer) == 0)
        CT_LOG(6, "release the session: %s", h->token);
    else
        CT_LOG(4, "release the session failed! sessionID:%s", h->token);
}

void procVerifyAccount(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (!channelOpen(p))
        return;
    auto* req = static_cast<VerifyAccountRequest*>(calloc(1, sizeof(VerifyAccountRequest)));
    if (!req)
        return;
    char* payload = reinterpret_cast<char*>(getRABufferReadPointer(&p->recv));
    int parsed = parseProxyProtocolVerifyAccount(payload, static_cast<size_t>(h->payload_len), req);
    // The password is in the payload: wipe it before anything else runs.
    explicit_bzero(payload, static_cast<size_t>(h->payload_len));
    int rc = parsed == 0 ? verifySystemAccount(req->username, req->password) : -2;
    explicit_bzero(req, sizeof *req);
    free(req);
    if (rc == -2) {
        answerError(p, h, RA_ERR_PARSE_VERIFY_ACCOUNT, "parse VerifyAccount failed");
        return;
    }
    if (rc != 0) {
        answerError(p, h, RA_ERR_VERIFY_ACCOUNT, "verify account failed");
        return;
    }
    CT_LOG(6, "verify account successfully");
    if (buildVerifyAccountAnswer(&p->send, h->msg_id, time(nullptr)) != 0 ||
        sendProxyMessage(p, kSendVerifyAnswer) != 0)
        CT_LOG(4, "cloud channel response to verifyAccount error!session_id:%s, msgID:%s", "", h->msg_id);
}

static int32_t held(const SessionNode* s) { return s->hold_len - s->hold_off; }
static bool holdFull(const SessionNode* s) { return held(s) >= RA_SESSION_HOLD_MAX; }

// Appends n bytes behind what the session holds; 0 or -1.  The unsent tail
// moves to the front when the room behind it runs out, so the allocation
// stays at RA_SESSION_HOLD_CAP however many bytes pass through it.
static int holdAppend(SessionNode* s, const uint8_t* d, int32_t n)
{
    const int32_t keep = held(s);
    if (n > RA_SESSION_HOLD_CAP - keep)
        return -1;
    if (!s->hold) {
        s->hold = static_cast<uint8_t*>(malloc(RA_SESSION_HOLD_CAP));
        if (!s->hold)
            return -1;
        s->hold_off = s->hold_len = 0;
    }
    if (n > RA_SESSION_HOLD_CAP - s->hold_len) {
        memmove(s->hold, s->hold + s->hold_off, static_cast<size_t>(keep));
        s->hold_off = 0;
        s->hold_len = keep;
    }
    memcpy(s->hold + s->hold_len, d, static_cast<size_t>(n));
    s->hold_len += n;
    if (keep < RA_SESSION_HOLD_MAX && keep + n >= RA_SESSION_HOLD_MAX)
        s->full_since_ms = clock_now_ms();
    return 0;
}

// Sends what the session holds as far as its socket takes it now; 0, or -1
// when the session must go.
static int flushHold(SessionNode* s)
{
    while (held(s) > 0) {
        ssize_t n = send(s->sock, s->hold + s->hold_off, static_cast<size_t>(held(s)), MSG_NOSIGNAL);
        if (n > 0) {
            s->hold_off += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        CT_LOG(4, "local socker error! release this session, errno:%d", errno);
        return -1;
    }
    free(s->hold);
    s->hold = nullptr;
    s->hold_len = s->hold_off = 0;
    return 0;
}

// A session whose hold has stayed at its limit for RA_SESSION_STALL_MS.
static bool holdStalled(const SessionNode* s, uint32_t now)
{
    return holdFull(s) && static_cast<int32_t>(now - s->full_since_ms) >= RA_SESSION_STALL_MS;
}

// Cloud data for a stalled session: dropped, logged once per stall.
static void dropCloudData(SessionNode* s, int32_t n)
{
    if (s->dropped == 0)
        CT_LOG(4, "local service of session %s takes no data, dropping what the cloud sends it", s->id);
    s->dropped += n;
}

void procCloudChannelData(RemoteProxyInfo* p, const ProxyProtocolHeader* h)
{
    if (!channelOpen(p))
        return;
    SessionNode* s = getOneSessionFromTable(&p->sessions, h->token);
    if (!s) {
        CT_LOG(4, "session id invalid: %s", h->token);
        return;
    }
    // What the socket takes now of earlier data goes first: keep the order.
    int rc = held(s) > 0 ? flushHold(s) : 0;
    if (rc == 0 && holdFull(s)) {
        dropCloudData(s, getRABufferReadLen(&p->recv));
    } else if (rc == 0) {
        if (s->dropped > 0) {
            CT_LOG(4, "local service of session %s takes data again, %lld bytes were dropped", s->id,
                   static_cast<long long>(s->dropped));
            s->dropped = 0;
        }
        if (held(s) > 0)
            rc = holdAppend(s, getRABufferReadPointer(&p->recv), getRABufferReadLen(&p->recv));
        else
            rc = sendRawData2LocalService(&p->recv, s);
    }
    if (rc != 0) {
        CT_LOG(4, "release the session: %s", s->id);
        char id[RA_SESSION_ID_SIZE];
        snprintf(id, sizeof id, "%s", s->id);
        sendCloudChannelReleaseSessionRequest(p, h->msg_id, id);
        releaseOneSessionFromTable(&p->sessions, id);
        resetRAbuffer(&p->recv);
    }
}

int sendRawData2LocalService(RABuffer* b, SessionNode* s)
{
    CT_DEBUG("local data total len:%d", getRABufferReadLen(b));
    while (getRABufferReadLen(b) > 0) {
        const int32_t chunk = getRABufferReadLen(b);
        CT_DEBUG("send to local service len:%d", chunk);
        ssize_t n = send(s->sock, getRABufferReadPointer(b), static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (n > 0) {
            if (n < chunk)
                CT_LOG(4, "want to write len: %d, but writen len: %d", chunk, static_cast<int>(n));
            moveRABufferReadPointer(b, static_cast<int32_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The local service is behind: hold the rest for it.
            CT_DEBUG("local socket block, holding %d bytes", chunk);
            if (holdAppend(s, getRABufferReadPointer(b), chunk) != 0)
                return -1;
            moveRABufferReadPointer(b, chunk);
            return 0;
        }
        CT_LOG(4, "local service bad: %s, writenLen:%d", strerror(errno), static_cast<int>(n));
        CT_LOG(4, "local socker error! release this session, errno:%d", errno);
        return -1;
    }
    return 0;
}

namespace {
struct HoldBack {
    uint32_t now;
    bool back = false;
    uint32_t stall_ms = RA_SESSION_STALL_MS;
};
}  // namespace

bool sessionsHoldChannelBack(RemoteProxyInfo* p, uint32_t* stall_ms)
{
    HoldBack c{clock_now_ms()};
    iterateEachSession(
        &p->sessions,
        [](SessionNode* s, void* u) {
            auto* c = static_cast<HoldBack*>(u);
            if (!holdFull(s) || holdStalled(s, c->now))
                return;
            c->back = true;
            const uint32_t left = RA_SESSION_STALL_MS - (c->now - s->full_since_ms);
            if (left < c->stall_ms)
                c->stall_ms = left;
        },
        &c);
    if (c.back && stall_ms && c.stall_ms < *stall_ms)
        *stall_ms = c.stall_ms;
    return c.back;
}

bool cloudChannelMayBeRead(RemoteProxyInfo* p)
{
    return proxyChannelTakesAnswers(p) && !sessionsHoldChannelBack(p, nullptr);
}

// ---- local side of the select pass ----

void addLocalServiceSockets(RemoteProxyInfo* p, LocalSelectSet* set)
{
    iterateEachSession(
        &p->sessions,
        [](SessionNode* s, void* u) {
            auto* set = static_cast<LocalSelectSet*>(u);
            if (s->sock <= 0 || s->sock >= FD_SETSIZE)
                return;
            CT_DEBUG("select local socket:%d", s->sock);
            if (held(s) > 0)
                FD_SET(s->sock, set->wfds);
            else if (set->read_local)
                FD_SET(s->sock, set->rfds);
            else
                return;
            if (s->sock > set->maxfd)
                set->maxfd = s->sock;
        },
        set);
}

namespace {
struct ActiveSessions {
    const fd_set* rfds;
    const fd_set* wfds;
    int nread = 0;
    int nwrite = 0;
    char readable[RA_MAX_SESSIONS * 2][RA_SESSION_ID_SIZE];
    char writable[RA_MAX_SESSIONS * 2][RA_SESSION_ID_SIZE];
};
}  // namespace

static void recordActiveLocalServiceSockets(SessionNode* s, void* u)
{
    auto* a = static_cast<ActiveSessions*>(u);
    if (s->sock <= 0 || s->sock >= FD_SETSIZE)
        return;
    if (FD_ISSET(s->sock, a->wfds) && a->nwrite < RA_MAX_SESSIONS * 2)
        snprintf(a->writable[a->nwrite++], RA_SESSION_ID_SIZE, "%s", s->id);
    if (FD_ISSET(s->sock, a->rfds) && a->nread < RA_MAX_SESSIONS * 2)
        snprintf(a->readable[a->nread++], RA_SESSION_ID_SIZE, "%s", s->id);
}

void writeLocalDataMessage(RemoteProxyInfo* p)
{
    RABuffer* b = &p->local;
    const int total = getRABufferReadLen(b);
    // A channel that can move its pending bytes on by itself is written only
    // once they are out: then every count it gives means "queued", and a
    // message is never sent twice.
    if (p->ops->flush && p->ops->pending(p->conn) > 0) {
        p->local_held = total > 0;
        return;
    }
    int w;
    {
        WorkerWait wait(p->module, RA_WRITE_WAIT_MS);
        w = p->ops->write(p->conn, getRABufferReadPointer(b), total, p->write_timeout);
    }
    // Otherwise 0 says the channel still held earlier bytes and did not take
    // this message: keep it for a later pass.
    p->local_held = !p->ops->flush && w == 0 && total > 0;
    if (p->local_held) {
        CT_DEBUG("channel busy, local data held:%d", total);
        return;
    }
    if (w < 0)
        CT_LOG(4, "send to cloud failed! writenLen:%d ", w);
}

// One read of a local socket, sent to the cloud as one message.
static void serveReadable(RemoteProxyInfo* p, SessionNode* s)
{
    CT_DEBUG("recv local service data!");
    RABuffer* b = &p->local;
    clearRABufferReadPointer(b);
    clearRABufferWritePointer(b);
    moveRABufferWritePointer(b, LOCAL_HEADER_ROOM);
    ssize_t n = recv(s->sock, getRABufferWritePointer(b), RA_MAX_LOCAL_DATA, 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        CT_LOG(4, "system error:%s, errno:%d. local service exit, release session: %s", strerror(errno), errno,
               s->id);
        releaseLocalSession(p, s->id);
        return;
    }
    if (n == 0) {
        CT_LOG(4, "release session: %s", s->id);
        releaseLocalSession(p, s->id);
        return;
    }
    int hl = spliceProxyProtocolHeader(g_commonBuffer, sizeof g_commonBuffer, RA_MSG_LOCAL_DATA,
                                       static_cast<int>(n), nullptr, s->id);
    if (hl < 0) {
        CT_LOG(3, "splice local services packets header error!");
        return;
    }
    // The header goes in front of the data, in place.
    uint8_t* start = b->data + LOCAL_HEADER_ROOM - hl;
    memcpy(start, g_commonBuffer, static_cast<size_t>(hl));
    moveRABufferReadPointer(b, LOCAL_HEADER_ROOM - hl);
    moveRABufferWritePointer(b, static_cast<int32_t>(n));
    CT_LOG(6, "local service data to cloud header:%s", g_commonBuffer);
    CT_LOG(6, "local service data to cloud headlen:%d, payloadlen:%d, bufferLen:%d", hl, static_cast<int>(n),
           getRABufferReadLen(b));
    CT_LOG(6, "local service data to cloud packet:%.*s", hl, reinterpret_cast<const char*>(start));
    writeLocalDataMessage(p);
}

void serveLocalServiceSockets(RemoteProxyInfo* p, const fd_set* rfds, const fd_set* wfds)
{
    auto* a = static_cast<ActiveSessions*>(calloc(1, sizeof(ActiveSessions)));
    if (!a)
        return;
    a->rfds = rfds;
    a->wfds = wfds;
    iterateEachSession(&p->sessions, recordActiveLocalServiceSockets, a);
    for (int i = 0; i < a->nwrite; ++i) {
        SessionNode* s = getOneSessionFromTable(&p->sessions, a->writable[i]);
        if (s && flushHold(s) != 0)
            releaseLocalSession(p, s->id);
    }
    for (int i = 0; i < a->nread; ++i) {
        // A message of the one before may still wait for the channel: the
        // rest of the readable sockets wait for a later pass.
        if (proxyChannelBehind(p))
            break;
        SessionNode* s = getOneSessionFromTable(&p->sessions, a->readable[i]);
        if (s && held(s) == 0)
            serveReadable(p, s);
    }
    free(a);
}

// ---- local connects ----

int setnonblocking(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

int setTCPNodelay(int sock)
{
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectWithUnblock(int sock, const struct sockaddr* addr, socklen_t len, int timeout_ms)
{
    timeval tmo{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setnonblocking(sock);
    setTCPNodelay(sock);
    if (connect(sock, addr, len) == 0)
        return 0;
    if (errno != EINPROGRESS) {
        CT_LOG(4, "sockfd connect failed: %s", strerror(errno));
        return -1;
    }
    CT_LOG(6, "unblock mode sockfd is connecting...");
    if (sock >= FD_SETSIZE)
        return -1;
    fd_set wfds;
    FD_ZERO(&wfds);
    FD_SET(sock, &wfds);
    int r = select(sock + 1, nullptr, &wfds, nullptr, &tmo);
    if (r <= 0) {
        CT_LOG(4, "connection time out: Service Unavailable or destination port disabled");
        return -1;
    }
    if (!FD_ISSET(sock, &wfds)) {
        CT_LOG(4, "no events on sockfd found");
        return -1;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
        CT_LOG(4, "get sockfd option failed: %s", strerror(errno));
        return -1;
    }
    if (err != 0) {
        CT_LOG(4, "connection failed after select with the error: %d", err);
        return -1;
    }
    CT_LOG(6, "connection ready after select with the sockfd: %d", sock);
    return 0;
}
