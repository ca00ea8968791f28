// The remote-access protocol spoken with the cloud over the websocket
// channel.  Each binary websocket message holds one protocol message:
//   JSON header | "\r\n\r\n" | payload (payload_len bytes, may be empty)
// This file parses what the cloud sends and builds what the device sends;
// every builder clears its output, writes a NUL-terminated text and returns
// its length, or -1 when it does not fit (a cut message is never sent).
#pragma once
#include "cloudtunnel/ra_buffer.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

enum RemoteAccessMsgType {
    RA_MSG_RESPONSE = 0,
    RA_MSG_HANDSHAKE = 1,
    RA_MSG_NEW_SESSION = 4,
    RA_MSG_RELEASE_SESSION = 5,
    RA_MSG_VERIFY_ACCOUNT = 6,
    RA_MSG_LOCAL_DATA = 21,
    RA_MSG_CLOUD_DATA = 22,
    RA_MSG_KEEPALIVE_PING = 256,
    RA_MSG_KEEPALIVE_PONG = 257,
};

// Error answers.
enum {
    RA_ERR_PARSE_VERIFY_ACCOUNT = 101601,  // "parse VerifyAccount failed"
    RA_ERR_SESSION_INSERT = 101604,        // "socketfd insert error" / "memory error"
    RA_ERR_VERIFY_ACCOUNT = 101607,        // "verify account failed"
    RA_ERR_SERVICE_UNAVAILABLE = 101671,   // "LE local service is not available"
};

enum {
    RA_ID_LEN = 30,
    RA_COMMON_BUFFER_SIZE = 1024,  // headers are built in this much
    RA_BUFFER_SIZE = 51200,        // the receive and send buffers
    RA_MAX_LOCAL_DATA = RA_BUFFER_SIZE - 1028,
};

#define RA_HANDSHAKE_MSG_ID "msg_id_for_handshake"
#define RA_SEPARATOR "\r\n\r\n"

struct ProxyProtocolHeader {
    int32_t msg_type;
    int32_t service_type;
    int32_t payload_len;
    char msg_id[64];
    int64_t timestamp;
    char token[64];
    int32_t header_len;  // header and separator
};

struct VerifyAccountRequest {
    char username[256];
    char password[256];
};

struct NewSessionRequest {
    char service_type[16];
    char service_name[32];
    char service_ip[16];
    int32_t service_port;
};

// text holds len bytes of a message.  The header starts with "{" at the
// first byte and ends at the first "}"; the four separator bytes after it
// must lie within len.  0, or -1 (logged unless a pointer is NULL).
int parseProxyProtocolHeader(const char* text, size_t len, ProxyProtocolHeader* h);
// Parses at the buffer's read position, over its unread bytes.
int getRemoteAccessProtocolHeader(RABuffer* b, ProxyProtocolHeader* h);
int parseProxyProtocolHandShakeResponse(const char* payload, size_t len, int32_t* code);
int parseProxyProtocolVerifyAccount(const char* payload, size_t len, VerifyAccountRequest* req);
void parseProxyProtocolNewSessionPayload(const char* payload, size_t len, NewSessionRequest* req);

// msg_id NULL: a fresh id; token NULL: empty.  The time is now.
int spliceProxyProtocolHeader(char* buf, int size, int msg_type, int payload_len, const char* msg_id,
                              const char* token);
int spliceProxyProtocolHeaderAt(char* buf, int size, int msg_type, int payload_len, const char* msg_id,
                                const char* token, time_t now);
// data and message NULL: "null".
int spliceProxyProtocolResponsePayload(char* buf, int size, int code, const char* data, const char* message);
// -1 also for a device secret longer than one HMAC block (64 bytes).
int spliceProxyProtocolHandShakePayload(char* buf, int size, const char* product_key, const char* device_name,
                                        const char* device_secret, const char* service_list);
int spliceProxyProtocolHandShakePayloadAt(char* buf, int size, const char* product_key, const char* device_name,
                                          const char* device_secret, const char* service_list, time_t now);
// The handshake sign: 64 lowercase hex digits and a NUL into sign[65]; 0 or -1.
int calc_sign(char sign[65], const char* product_key, const char* device_name, const char* device_secret,
              time_t now);
// "{"session_id": "<id>"}" into buf; its length or -1.
int spliceSessionIdData(char* buf, int size, const char* session_id);

// A fresh 30-character id from the kernel's random source, in one static
// buffer that the next call overwrites: copy what you keep.
const char* rand_string_static();
// The same into buf[len + 1].
void rand_string(char* buf, int len);

// Whole messages assembled in the send buffer (reset first), ready to be
// written from its read position; 0 or -1 (nothing to send).
int buildResponseMessage(RABuffer* send, const char* msg_id, const char* token, int code, const char* message,
                         const char* data, time_t now);
int buildHandshakeMessage(RABuffer* send, const char* product_key, const char* device_name,
                          const char* device_secret, const char* service_list, time_t now);
// A message without payload (keep-alive ping, release request).
int buildHeaderOnlyMessage(RABuffer* send, int msg_type, const char* msg_id, const char* token, time_t now);
// The answers of the device.
int buildVerifyAccountAnswer(RABuffer* send, const char* msg_id, time_t now);
int buildNewSessionAnswer(RABuffer* send, const char* msg_id, const char* session_id, time_t now);
int buildReleaseSessionAnswer(RABuffer* send, const char* msg_id, const char* session_id, time_t now);
int buildErrorAnswer(RABuffer* send, int code, const char* message, const char* msg_id, time_t now);
