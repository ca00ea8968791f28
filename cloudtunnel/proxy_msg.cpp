/*
 * Turns protocol text into structs and builds the device's own messages. On the way in, the header
 * parser finds the end of the JSON header and yields header_len, the offset at which the payload
 * parsers start. On the way out, the build functions reset the send buffer, write the payload at
 * its start, move the write position over it and only then join a header in front, because the
 * header must state the payload's length. The formatting goes through splice, which yields a whole
 * text or none, and a failed build step resets the buffer. Values found in JSON are pointer and
 * length pairs without a NUL, so they are copied by length.
 */
#include "cloudtunnel/proxy_msg.h"

#include "cloudtunnel/ct_log.h"
#include "cloudtunnel/hmac_sha256.h"
#include "cloudtunnel/json_scan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

// Goes into both the signed text in calc_sign and the uuid member of the handshake payload, so a
// change here changes the sign as well.
#define RA_UUID "alibaba_iot"
// Its three bytes are part of the constant in the handshake's length sum, not measured with strlen
// there; a longer version uses up that sum's spare bytes.
#define RA_VERSION "2.1"

namespace {

// Parses in 64 bits first so that a large number is capped instead of wrapping: 99999999999
// becomes 2147483647.
int32_t to_int32(const char* v, int len)
{
    int64_t n = json_value_to_int(v, len);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Copies a value of len bytes into a field, cut to the field, NUL-terminated.
void copy_cut(char* field, size_t field_size, const char* v, int len)
{
    // One byte is kept for the NUL: a 70-byte value for a 64-byte field copies 63 bytes, and so
    // does a 64-byte value.
    size_t n = static_cast<size_t>(len) < field_size - 1 ? static_cast<size_t>(len) : field_size - 1;
    memcpy(field, v, n);
    field[n] = '\0';
}

// snprintf into a cleared buffer; the length, or -1 when it did not fit.
__attribute__((format(printf, 3, 4))) int splice(char* buf, int size, const char* fmt, ...)
{
    if (!buf || size <= 0)
        return -1;
    memset(buf, 0, static_cast<size_t>(size));
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had. A result equal to size is already
    // too long, since the NUL needs a byte: 16 characters do not fit in 16 bytes.
    if (n < 0 || n >= size) {
        // vsnprintf has left a cut text behind; clearing it means a caller that looks at the
        // buffer finds an empty string.
        memset(buf, 0, static_cast<size_t>(size));
        return -1;
    }
    return n;
}

void fill_random(uint8_t* out, size_t n)
{
    // Counts the bytes delivered so far. getrandom may return fewer than asked or be interrupted
    // by a signal, so the loop asks again for the remainder and leaves only on another error.
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == n)
        return;
    // The fallback goes on at out + got, so bytes already drawn are kept and only the rest is read
    // from the device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r <= 0 && errno != EINTR)
            break;
        if (r > 0)
            got += static_cast<size_t>(r);
    }
    if (fd >= 0)
        close(fd);
}

// How much of a message whose header cannot be read goes to the log: up to
// 256 bytes, but never the payload of an account check, which holds a
// password: such a message is shown up to its separator, and any message
// only up to a member named password.
int shown_length(const char* text, size_t len)
{
    // The text need not end in a NUL, so the search for one is bounded by len. The result becomes
    // the precision of a %.*s, which keeps the log call inside the message too.
    const size_t limit = strnlen(text, len < 256 ? len : 256);
    size_t shown = limit;
    if (const void* pw = memmem(text, len, "\"password", 9))
        shown = std::min(shown, static_cast<size_t>(static_cast<const char*>(pw) - text));
    const void* sep = memmem(text, len, RA_SEPARATOR, 4);
    const size_t head = sep ? static_cast<size_t>(static_cast<const char*>(sep) - text) : len;
    int vlen = 0, type = 0;
    // Looks only in front of the separator, so a msg_type inside the payload cannot decide the
    // case. Without a separator the whole text counts as head.
    const char* v = json_get_value_by_name(text, head, "msg_type", &vlen, &type);
    if (v && json_value_to_int(v, vlen) == RA_MSG_VERIFY_ACCOUNT)
        shown = std::min(shown, head);
    return static_cast<int>(shown);
}

}  // namespace

// Fills h from the members found between the first byte and the first "}". msg_type and
// payload_len are required; an absent service_type, msg_id, timestamp or token leaves the field as
// the caller set it, so pass a zeroed struct. On -1 some fields may already be written.
int parseProxyProtocolHeader(const char* text, size_t len, ProxyProtocolHeader* h)
{
    if (!text || !h)
        return -1;
    // The length is tested before text[0] is read. A first byte other than "{" gives a null
    // pointer, which shares the error path with a missing "}".
    const void* close = len > 0 && text[0] == '{' ? memchr(text, '}', len) : nullptr;
    const int shown = shown_length(text, len);
    // With the brace at index i, the header takes i + 1 bytes and the separator four more. A
    // 32-byte header has its brace at index 31 and needs 36 bytes; with 35 it is refused.
    if (!close || static_cast<const char*>(close) - text + 5 > static_cast<ptrdiff_t>(len)) {
        CT_LOG(4, "header json formate error:  %.*s ", shown, text);
        return -1;
    }
    // The lookups below are bounded by hlen, so a member of the same name in the payload is not
    // taken for a header member.
    size_t hlen = static_cast<size_t>(static_cast<const char*>(close) - text + 1);
    int vlen = 0, type = 0;
    const char* v = json_get_value_by_name(text, hlen, "msg_type", &vlen, &type);
    if (!v) {
        CT_LOG(4, "header json formate error:  %.*s ", shown, text);
        return -1;
    }
    h->msg_type = to_int32(v, vlen);
    if ((v = json_get_value_by_name(text, hlen, "service_type", &vlen, &type)))
        h->service_type = to_int32(v, vlen);
    v = json_get_value_by_name(text, hlen, "payload_len", &vlen, &type);
    if (!v) {
        CT_LOG(4, "header json formate error:  %.*s ", shown, text);
        return -1;
    }
    h->payload_len = to_int32(v, vlen);
    if ((v = json_get_value_by_name(text, hlen, "msg_id", &vlen, &type)))
        copy_cut(h->msg_id, sizeof h->msg_id, v, vlen);
    if ((v = json_get_value_by_name(text, hlen, "timestamp", &vlen, &type)))
        h->timestamp = to_int32(v, vlen);
    if ((v = json_get_value_by_name(text, hlen, "token", &vlen, &type)))
        copy_cut(h->token, sizeof h->token, v, vlen);
    // The payload starts this many bytes after text: 32 + 4 = 36 for a 32-byte header.
    h->header_len = static_cast<int32_t>(hlen + 4);
    return 0;
}

// Leaves the read position where it is; the caller steps over header_len itself before it takes
// the payload. An empty buffer fails before text is looked at.
int getRemoteAccessProtocolHeader(RABuffer* b, ProxyProtocolHeader* h)
{
    if (!b || !h || !b->data)
        return -1;
    int32_t n = getRABufferReadLen(b);
    const char* text = reinterpret_cast<const char*>(getRABufferReadPointer(b));
    if (n <= 0 || parseProxyProtocolHeader(text, static_cast<size_t>(n), h) != 0) {
        int shown = n > 0 ? shown_length(text, static_cast<size_t>(n)) : 0;
        CT_LOG(4, "parse proxy header failed: %.*s", shown, text);
        return -1;
    }
    return 0;
}

// Unlike the header's numbers, code must be a JSON number: "0" in quotes is refused. *code is
// written only on success.
int parseProxyProtocolHandShakeResponse(const char* payload, size_t len, int32_t* code)
{
    if (!payload || !code)
        return -1;
    int vlen = 0, type = -1;
    const char* v = json_get_value_by_name(payload, len, "code", &vlen, &type);
    if (!v || type != JSON_NUMBER || vlen < 1) {
        CT_LOG(3, "cloud response packet error: %.*s ", static_cast<int>(strnlen(payload, len)), payload);
        return -1;
    }
    *code = to_int32(v, vlen);
    return 0;
}

// A string member of 1 to field_size - 1 bytes; the log lines carry no part
// of the payload, which holds the password.
static int take_account_field(const char* payload, size_t len, const char* name, char* field, size_t field_size)
{
    int vlen = 0, type = -1;
    const char* v = json_get_value_by_name(payload, len, name, &vlen, &type);
    if (!v || type != JSON_STRING || vlen < 1) {
        CT_LOG(3, "verify account body is invalid");
        return -1;
    }
    // A value is refused here, not cut as in copy_cut, because a shortened name or password would
    // be a different one. 255 bytes fit a 256-byte field, 256 do not.
    if (static_cast<size_t>(vlen) >= field_size) {
        CT_LOG(4, "account:%s is too long", name);
        return -1;
    }
    // Clearing the whole field supplies the NUL after the copy and removes the rest of an earlier,
    // longer value.
    memset(field, 0, field_size);
    memcpy(field, v, static_cast<size_t>(vlen));
    return 0;
}

// The username is taken first, so when the password is refused req already holds the new username;
// use req only after 0.
int parseProxyProtocolVerifyAccount(const char* payload, size_t len, VerifyAccountRequest* req)
{
    if (!payload || !req)
        return -1;
    if (take_account_field(payload, len, "username", req->username, sizeof req->username) != 0)
        return -1;
    return take_account_field(payload, len, "password", req->password, sizeof req->password);
}

// Reports no error: the defaults are written first, and a member replaces its default only when it
// has the right type and is not empty. A port given as "80" in quotes therefore leaves 22.
void parseProxyProtocolNewSessionPayload(const char* payload, size_t len, NewSessionRequest* req)
{
    if (!payload || !req)
        return;
    CT_LOG(6, "new session payload: %.*s", static_cast<int>(strnlen(payload, len)), payload);
    memset(req, 0, sizeof *req);
    snprintf(req->service_type, sizeof req->service_type, "SSH");
    snprintf(req->service_name, sizeof req->service_name, "ssh_localhost");
    snprintf(req->service_ip, sizeof req->service_ip, "127.0.0.1");
    req->service_port = 22;

    struct {
        const char* name;
        char* field;
        size_t size;
    } strings[] = {
        {"service_name", req->service_name, sizeof req->service_name},
        {"service_type", req->service_type, sizeof req->service_type},
        {"service_ip", req->service_ip, sizeof req->service_ip},
    };
    int vlen = 0, type = -1;
    for (const auto& s : strings) {
        const char* v = json_get_value_by_name(payload, len, s.name, &vlen, &type);
        // Too long a value is cut here: twenty digits for service_ip leave fifteen and the NUL.
        if (v && type == JSON_STRING && vlen > 0)
            copy_cut(s.field, s.size, v, vlen);
    }
    const char* v = json_get_value_by_name(payload, len, "service_port", &vlen, &type);
    if (v && type == JSON_NUMBER && vlen > 0)
        req->service_port = to_int32(v, vlen);
}

int spliceProxyProtocolHeaderAt(char* buf, int size, int msg_type, int payload_len, const char* msg_id,
                                const char* token, time_t now)
{
    // The generated id lives in the static buffer of rand_string_static, which is fine here
    // because it is formatted before anything can draw another.
    if (!msg_id)
        msg_id = rand_string_static();
    return splice(buf, size,
                  "{\"msg_type\": %d,\"payload_len\": %d,\"msg_id\": \"%s\",\"timestamp\":%lld,\"token\":\"%s\"}" RA_SEPARATOR,
                  msg_type, payload_len, msg_id, static_cast<long long>(now), token ? token : "");
}

int spliceProxyProtocolHeader(char* buf, int size, int msg_type, int payload_len, const char* msg_id,
                              const char* token)
{
    return spliceProxyProtocolHeaderAt(buf, size, msg_type, payload_len, msg_id, token, time(nullptr));
}

// The payload has a separator of its own between the status object and data, and payload_len in
// the header counts all of it. For "verify account ok" without data that is 43 + 4 + 4 = 51 bytes.
int spliceProxyProtocolResponsePayload(char* buf, int size, int code, const char* data, const char* message)
{
    return splice(buf, size, "{\"code\": %d, \"message\": \"%s\"}" RA_SEPARATOR "%s", code,
                  message ? message : "null", data ? data : "null");
}

int spliceSessionIdData(char* buf, int size, const char* session_id)
{
    return splice(buf, size, "{\"session_id\": \"%s\"}", session_id ? session_id : "");
}

// Signs name and value pairs joined without any delimiter, in this fixed order, with the device
// secret as HMAC key. The strings must not be NULL; the handshake builder checks that before the
// call. The time must be the one that goes into the message header, which is why it is passed in.
int calc_sign(char sign[65], const char* product_key, const char* device_name, const char* device_secret,
              time_t now)
{
    std::array<char, 1024> text;
    int n = splice(text.data(), static_cast<int>(text.size()), "clientId%sdeviceName%sproductKey%stimestamp%lu",
                   RA_UUID, device_name, product_key, static_cast<unsigned long>(now));
    if (n <= 0)
        return -1;
    CT_LOG(7, "%s, %d sign string is :  %s\r\n", __func__, __LINE__, text.data());
    uint8_t mac[SHA256_DIGEST_BYTES] = {};
    // A secret longer than one block would give no MAC: refuse it here
    // instead of sending a sign the cloud can only reject.
    if (hmac_sha256(mac, text.data(), static_cast<size_t>(n), device_secret, strlen(device_secret)) != 0)
        return -1;
    // Each step writes two digits and a NUL that the next step overwrites; the last NUL lands in
    // sign[64].
    for (int i = 0; i < SHA256_DIGEST_BYTES; ++i)
        snprintf(sign + 2 * i, 3, "%02x", mac[i]);
    // A plain memset of an array that is not read again may be dropped by the compiler;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(mac, sizeof mac);
    return 0;
}

int spliceProxyProtocolHandShakePayloadAt(char* buf, int size, const char* product_key, const char* device_name,
                                          const char* device_secret, const char* service_list, time_t now)
{
    if (!buf || size <= 0 || !product_key || !device_name || !device_secret || !service_list)
        return -1;
    char sign[65] = {};
    if (calc_sign(sign, product_key, device_name, device_secret, now) != 0) {
        CT_LOG(3, "device secret is longer than %d bytes, no hand shake sign", SHA256_BLOCK_BYTES);
        return -1;
    }
    // The fixed text with the version and two empty members takes 149 bytes, so 166 leaves 17
    // spare, NUL included, and the splice below fits in need bytes. When the format grows, this
    // constant must grow with it.
    size_t need = strlen(RA_UUID) + strlen(product_key) + strlen(sign) + strlen(service_list) +
                  strlen(device_name) + 166;
    if (need >= static_cast<size_t>(size)) {
        CT_LOG(3, "cloud channel hand shake payload is longer than buffer");
        return -1;
    }
    // splice clears only the first need bytes; this clears the rest of the buffer as well.
    memset(buf, 0, static_cast<size_t>(size));
    int n = splice(buf, static_cast<int>(need),
                   "{\"uuid\": \"%s\",\"product_key\": \"%s\",\"device_name\": \"%s\",\"version\":\"%s\",\"IP\":\"%s\","
                   "\"MAC\":\"%s\",\"token\":\"\", \"service_meta\": %s,\"signmethod\": \"hmacsha256\", \"sign\": \"%s\"}",
                   RA_UUID, product_key, device_name, RA_VERSION, "", "", service_list, sign);
    if (n > 0)
        CT_LOG(7, "%s, %d handshake payload: %.*s\r\n", __func__, __LINE__, n, buf);
    return n;
}

int spliceProxyProtocolHandShakePayload(char* buf, int size, const char* product_key, const char* device_name,
                                        const char* device_secret, const char* service_list)
{
    return spliceProxyProtocolHandShakePayloadAt(buf, size, product_key, device_name, device_secret, service_list,
                                                 time(nullptr));
}

// Draws 64 random bytes at a time and turns each usable one into a character, drawing again while
// the text is short. buf needs len + 1 bytes.
void rand_string(char* buf, int len)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int i = 0;
    while (i < len) {
        uint8_t r[64];
        fill_random(r, sizeof r);
        // 256 is not a multiple of 62: bytes 248 to 255 would map to "a" to "h" once more and
        // favour them, so they are skipped.
        for (size_t k = 0; k < sizeof r && i < len; ++k)
            if (r[k] < 248)  // 4 x 62: every character equally likely
                buf[i++] = kAlphabet[r[k] % 62];
    }
    buf[len] = '\0';
}

// A header spliced with a NULL msg_id also draws from this buffer, so it overwrites an id that a
// caller still points to.
const char* rand_string_static()
{
    static char id[32];
    memset(id, 0, sizeof id);
    rand_string(id, RA_ID_LEN);
    return id;
}

// Builds the header in a separate array because the payload already stands at the start of the
// send buffer. Must run after payload_in_place, so that there is unread content to join it to.
static int prepend_header(RABuffer* send, int msg_type, int payload_len, const char* msg_id, const char* token,
                          time_t now)
{
    std::array<char, RA_COMMON_BUFFER_SIZE> header;
    int n = spliceProxyProtocolHeaderAt(header.data(), static_cast<int>(header.size()), msg_type, payload_len,
                                        msg_id, token, now);
    if (n <= 0) {
        CT_LOG(4, "splice proxy protocol header failed!");
        return -1;
    }
    if (joinContentBeforeBABuffer(header.data(), n, send) != 0) {
        CT_LOG(4, "join content before buffer error");
        return -1;
    }
    return 0;
}

// The splice functions write straight to send->data, which the buffer does not know about; moving
// the write position by n makes those bytes unread content. A failed splice passes its -1 through
// here and is refused.
static int payload_in_place(RABuffer* send, int n)
{
    if (n <= 0)
        return -1;
    if (moveRABufferWritePointer(send, n) != 0) {
        CT_LOG(4, "move buffer write pointer failed!");
        return -1;
    }
    return 0;
}

// The strings must not point into send, since splice clears the buffer before it formats them.
int buildResponseMessage(RABuffer* send, const char* msg_id, const char* token, int code, const char* message,
                         const char* data, time_t now)
{
    if (!send || !send->data)
        return -1;
    resetRAbuffer(send);
    int n = spliceProxyProtocolResponsePayload(reinterpret_cast<char*>(send->data), send->size, code, data, message);
    // The order matters: the payload is counted first, then the header goes in front of it. A
    // failure in either step ends in the reset, so no payload without a header stays behind.
    if (payload_in_place(send, n) != 0 || prepend_header(send, RA_MSG_RESPONSE, n, msg_id, token, now) != 0) {
        resetRAbuffer(send);
        return -1;
    }
    return 0;
}

int buildHandshakeMessage(RABuffer* send, const char* product_key, const char* device_name,
                          const char* device_secret, const char* service_list, time_t now)
{
    if (!send || !send->data)
        return -1;
    resetRAbuffer(send);
    int n = spliceProxyProtocolHandShakePayloadAt(reinterpret_cast<char*>(send->data), send->size, product_key,
                                                  device_name, device_secret, service_list, now);
    if (n <= 0)
        CT_LOG(4, "splice proxy protocol handshake payload failed!");
    // A failed splice gives n = -1, which payload_in_place refuses, so the one reset below serves
    // all failures.
    if (payload_in_place(send, n) != 0 ||
        prepend_header(send, RA_MSG_HANDSHAKE, n, RA_HANDSHAKE_MSG_ID, "", now) != 0) {
        resetRAbuffer(send);
        return -1;
    }
    return 0;
}

// With no payload to precede, the header is written directly at the start of the buffer and
// prepend_header is not needed.
int buildHeaderOnlyMessage(RABuffer* send, int msg_type, const char* msg_id, const char* token, time_t now)
{
    if (!send || !send->data)
        return -1;
    resetRAbuffer(send);
    // Holds the header to the same 1024 bytes as prepend_header, or to the buffer when that is
    // smaller.
    int limit = send->size < RA_COMMON_BUFFER_SIZE ? send->size : RA_COMMON_BUFFER_SIZE;
    int n = spliceProxyProtocolHeaderAt(reinterpret_cast<char*>(send->data), limit, msg_type, 0, msg_id, token, now);
    if (n <= 0) {
        CT_LOG(4, "splice Header error!");
        resetRAbuffer(send);
        return -1;
    }
    if (payload_in_place(send, n) != 0) {
        resetRAbuffer(send);
        return -1;
    }
    return 0;
}

int buildVerifyAccountAnswer(RABuffer* send, const char* msg_id, time_t now)
{
    return buildResponseMessage(send, msg_id, nullptr, 0, "verify account ok", nullptr, now);
}

// The session id is sent twice, as the header's token and inside the payload's data. The wrapping
// takes 18 bytes, so a 30-character id makes 48 of the 128.
static int session_answer(RABuffer* send, const char* msg_id, const char* session_id, const char* message,
                          time_t now)
{
    char data[128];
    if (spliceSessionIdData(data, sizeof data, session_id) <= 0)
        return -1;
    return buildResponseMessage(send, msg_id, session_id, 0, message, data, now);
}

int buildNewSessionAnswer(RABuffer* send, const char* msg_id, const char* session_id, time_t now)
{
    return session_answer(send, msg_id, session_id, "new session response", now);
}

int buildReleaseSessionAnswer(RABuffer* send, const char* msg_id, const char* session_id, time_t now)
{
    return session_answer(send, msg_id, session_id, "release session response", now);
}

// Carries no token and no data, so the header has an empty token and the payload ends in null.
int buildErrorAnswer(RABuffer* send, int code, const char* message, const char* msg_id, time_t now)
{
    return buildResponseMessage(send, msg_id, nullptr, code, message, nullptr, now);
}
