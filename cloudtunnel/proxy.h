// The worker's record: the cloud channel, its state, the two message
// buffers and the session table.  Only the worker thread touches it.
#pragma once
#include "cloudtunnel/module.h"
#include "cloudtunnel/proxy_msg.h"
#include "cloudtunnel/ra_buffer.h"
#include "cloudtunnel/session_table.h"

#include <cstdint>
#include <sys/select.h>
#include <ctime>

enum CloudChannelState : int32_t {
    CLOUD_CHANNEL_CLOSED = 0,
    CLOUD_CHANNEL_TCP_LINKED = 1,
    CLOUD_CHANNEL_CONNECTED = 2,
    CLOUD_CHANNEL_ERROR = 3,
};

// The channel layer as the worker uses it.  The daemon binds the websocket
// channel; tests bind a double.  conn is the layer's connection handle.
struct CloudChannelOps {
    void* (*open)(const char* host, const char* port, const char* ca_file, int debug, int tls);
    // > 0 payload bytes appended (fin set), 0 nothing usable, -1 does not
    // fit, -2 nothing complete now.
    int (*read)(void* conn, RABuffer* buf, int* fin);
    // length when the whole message went out or is held by the layer to
    // complete later; else a smaller count or -1.
    int (*write)(void* conn, const void* data, int len, int timeout_ms);
    void (*close)(void* conn);
    void (*log_switch)(void* conn, int on);
    int (*socket)(void* conn);
    // Bytes of earlier messages the layer still holds.
    int (*pending)(void* conn);
    // Moves pending bytes on without waiting; bytes still held, or -1.
    // nullptr when the layer offers none (its next write completes them).
    int (*flush)(void* conn);
    // Bytes the layer has read but not handed out yet (select misses them).
    int (*buffered)(void* conn);
    // Frames data as one message behind the bytes already pending and moves
    // on what the socket takes now, without waiting: length, or -1 when the
    // connection is gone.  nullptr when the layer cannot queue.
    int (*queue)(void* conn, const void* data, int len);
};

// The websocket channel of the daemon (channel_ws.cpp).
extern const CloudChannelOps g_wsChannelOps;

enum {
    RA_MAX_SESSIONS = 32,
    RA_LOCAL_CONNECT_MS = 1000,
    RA_ANSWER_WAIT_S = 3,
    RA_MAX_UNANSWERED_PINGS = 3,
    RA_CLOSED_SLEEP_MS = 300,
    RA_LOST_SLEEP_MS = 500,
    // Cloud data held for one session whose local socket is full.  While a
    // session holds its limit the channel is read no further (the cloud is
    // held back, nothing is lost); once it has held it for
    // RA_SESSION_STALL_MS the channel is read on and that session's data is
    // dropped until its service takes some again.  The hold never exceeds
    // its limit plus one message.
    RA_SESSION_HOLD_MAX = 4 * RA_BUFFER_SIZE,
    RA_SESSION_HOLD_CAP = RA_SESSION_HOLD_MAX + RA_BUFFER_SIZE,
    RA_SESSION_STALL_MS = 500,
    // Our own bytes the channel may still hold (a local-data message and
    // the answers queued behind it) while it is read.
    RA_CHANNEL_BEHIND_MAX = 2 * RA_BUFFER_SIZE,
    // Bounds of the waits declared to the liveness watch.
    RA_OPEN_WAIT_MS = 60000,
    RA_WRITE_WAIT_MS = RA_WRITE_TIMEOUT_MS + 2000,
};

struct RemoteProxyInfo {
    const CloudChannelOps* ops = nullptr;
    RemoteAccessModuleInfo* module = nullptr;
    const char* cloud_host = nullptr;
    const char* cloud_port = nullptr;
    const char* ca_file = nullptr;
    int32_t tls = 0;
    int32_t debug = 0;
    int32_t write_timeout = 0;
    int32_t keepalive_interval = 0;
    uint32_t ping_interval = 0;
    void* conn = nullptr;
    const char* product_key = nullptr;
    const char* device_name = nullptr;
    const char* device_secret = nullptr;
    const ServiceInfo* services = nullptr;
    char* service_meta = nullptr;
    int32_t state = CLOUD_CHANNEL_CLOSED;
    struct timespec last_activity {};
    RASessionTable sessions;
    fd_set rfds;
    RABuffer recv;
    RABuffer send;
    // One local-data message (header in front of the data, in place).  When
    // the channel would not queue it, it is kept here (local_held) and sent
    // again once the channel is writable; no local socket is read meanwhile.
    RABuffer local;
    bool local_held = false;
    // The message loop stopped early for back-pressure: messages may wait
    // inside the layer where select does not see them.
    bool cloud_backlog = false;
    // The state name last written to the state file (-1: none yet).
    int32_t state_written = -1;
    int32_t failed_attempts = 0;
    struct timespec last_failed {};
    int32_t unanswered_pings = 0;
    // Sleeps of the worker (tests count them instead of sleeping).
    void (*sleep_ms)(RemoteProxyInfo* p, int ms) = nullptr;
};

// True while the channel is behind with our messages: a local-data message
// waits to be queued, or the layer holds bytes we can move on ourselves.
inline bool proxyChannelBehind(RemoteProxyInfo* p)
{
    return p->local_held || (p->conn && p->ops->flush && p->ops->pending(p->conn) > 0);
}

// True while the channel may be read for the cloud's requests: their
// answers can go out or wait behind our pending bytes within bounds.  A
// layer that cannot queue is read only once it is not behind.
inline bool proxyChannelTakesAnswers(RemoteProxyInfo* p)
{
    if (!p->conn)
        return false;
    if (p->ops->queue)
        return p->ops->pending(p->conn) <= RA_CHANNEL_BEHIND_MAX;
    return !proxyChannelBehind(p);
}

// ---- worker (worker.cpp) ----
void* remoteProxyThread(void* module);
int initRemoteProxyResource(RemoteProxyInfo* p, RemoteAccessModuleInfo* m, const CloudChannelOps* ops);
void freeRemoteProxyResource(RemoteProxyInfo* p);
void initCloudChannelParams(RemoteProxyInfo* p, RemoteAccessModuleInfo* m);
void updateCloudChannelParams(RemoteProxyInfo* p, RemoteAccessModuleInfo* m);
int getWaitTimeExp(int attempts);
int whetherConnectTimeUp(RemoteProxyInfo* p);
int whetherConnectedStateTimeout(RemoteProxyInfo* p);
void recordConnectAttempt(RemoteProxyInfo* p);
void resetConnectBackoff(RemoteProxyInfo* p);
int endCloudChannel(RemoteProxyInfo* p);
void cloudChannelClosedStateProc(RemoteProxyInfo* p, int enabled);
void cloudChannelConnectedStateProc(RemoteProxyInfo* p, int enabled);
void cloudChannelHandShakeStateProc(RemoteProxyInfo* p, int enabled);
void cloudChannelErrorStateProc(RemoteProxyInfo* p, int enabled);
// One loop turn: the state file, the state's procedure, the heartbeat.
void remoteProxyTurn(RemoteProxyInfo* p);
const char* cloudChannelStateName(int32_t state);
int localServiceDataProc(RemoteProxyInfo* p);
int cloudChannelKeepalive(RemoteProxyInfo* p);
int procCloudChannelHandShakeResponse(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
void procKeepaliveResponse(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
// The log lines of one kind of message the device sends: what is logged
// on the way (formats taking a length and a text, two lengths) and when
// the write fails (may take the count written).  nullptr: not logged.
struct ProxySendLog {
    const char* payload;
    const char* header;
    const char* lengths;
    const char* package;
    const char* failed;
};
extern const ProxySendLog kSendHandshake, kSendPing, kSendReleaseRequest, kSendVerifyAnswer, kSendReleaseAnswer,
    kSendErrorAnswer, kSendNewSessionAnswer;
// Writes the send buffer's unread bytes as one message, logged as log
// says; 0 or -1.  Behind with earlier messages, the channel queues it.
int sendProxyMessage(RemoteProxyInfo* p, const ProxySendLog& log);
int sendCloudChannelHandShakeRequest(RemoteProxyInfo* p, const char* service_meta);
int sendCloudChannelKeepalivePing(RemoteProxyInfo* p);
// Seconds of the monotonic clock.
time_t proxyNowSec();

// ---- session relay (relay.cpp) ----
void cloudDataProc(RemoteProxyInfo* p);
void procCloudChannelResponse(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
void newSession(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
void releaseSession(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
void procVerifyAccount(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
void procCloudChannelData(RemoteProxyInfo* p, const ProxyProtocolHeader* h);
// The session half of a select pass.
struct LocalSelectSet {
    fd_set* rfds;
    fd_set* wfds;
    int maxfd;
    bool read_local;   // false while the channel holds pending bytes
};
void addLocalServiceSockets(RemoteProxyInfo* p, LocalSelectSet* set);
void serveLocalServiceSockets(RemoteProxyInfo* p, const fd_set* rfds, const fd_set* wfds);
// Writes the local-data message; keeps it (local_held) when the channel
// does not take it now.
void writeLocalDataMessage(RemoteProxyInfo* p);
// True while a session whose hold is at its limit holds the channel back
// (not yet stalled); *stall_ms (when given) is lowered to the time until
// the first of them counts as stalled.
bool sessionsHoldChannelBack(RemoteProxyInfo* p, uint32_t* stall_ms);
// True when the channel may be read now: no session holds it back and it
// takes answers.
bool cloudChannelMayBeRead(RemoteProxyInfo* p);
int sendRawData2LocalService(RABuffer* b, SessionNode* s);
int connectWithUnblock(int sock, const struct sockaddr* addr, socklen_t len, int timeout_ms);
int setnonblocking(int sock);
int setTCPNodelay(int sock);
int sendCloudChannelReleaseSessionRequest(RemoteProxyInfo* p, const char* msg_id, const char* session_id);
