/*
 * Builds the client's side of the websocket opening handshake and judges the server's answer.
 * ws_upgrade_key_new makes a random key and, from it, the accept value the server has to return;
 * the key goes into ws_upgrade_request and the accept value into ws_upgrade_response_check.
 * Nothing here touches a socket: the caller sends the request and calls the check again as more of
 * the answer arrives.
 */
#include "cloudtunnel/ws_upgrade.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A comma-separated header value holding the token (any case).
bool has_token(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma the length is npos and substr takes the whole rest, so the last token is
        // compared too.
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

int ws_upgrade_key_new(ws_upgrade_key* k)
{
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n <= 0) return -1;
        got += size_t(n);
    }
    // 16 bytes become 24 base64 characters, and EVP_EncodeBlock adds a NUL, so key needs room for
    // 25.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(k->key), raw, sizeof raw);
    ws_upgrade_accept_for(k->key, k->accept);
    return 0;
}

void ws_upgrade_accept_for(const char* key, char accept[WS_ACCEPT_LEN + 1])
{
    std::string text(key);
    text += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha1(), nullptr);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, sizeof digest);
}

int ws_upgrade_request(char* buf, size_t size, const char* host, const char* port, const char* key)
{
    // An IPv6 address text goes in brackets in Host and Origin.
    const bool v6 = strchr(host, ':') != nullptr;
    const char* lb = v6 ? "[" : "";
    const char* rb = v6 ? "]" : "";
    int n = snprintf(buf, size,
                     "GET / HTTP/1.1\r\n"
                     "Host: %s%s%s:%s\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\n"
                     "Origin: http://%s%s%s\r\n"
                     "Sec-WebSocket-Version: 13\r\n"
                     "\r\n",
                     lb, host, rb, port, key, lb, host, rb);
    // snprintf returns the length it needed, so n equal to size already means that the text was
    // cut to fit the NUL.
    if (n < 0 || size_t(n) >= size) return -1;
    return n;
}

int ws_upgrade_response_check(const char* data, size_t len, const char* accept)
{
    std::string_view all(data, len);
    size_t end = all.find("\r\n\r\n");
    // 0 asks for more bytes, until the limit is reached without a blank line.
    if (end == std::string_view::npos) return len >= WS_UPGRADE_RESPONSE_MAX ? -1 : 0;
    if (end + 4 > WS_UPGRADE_RESPONSE_MAX) return -1;
    // Keeping the last header's CRLF means that each find("\r\n") below succeeds and head ends up
    // empty, which stops the loop.
    std::string_view head = all.substr(0, end + 2);  // every line ends with CRLF

    size_t eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    if (status.substr(0, 13) != "HTTP/1.1 101 " && status != "HTTP/1.1 101") return -1;
    head.remove_prefix(eol + 2);

    // All three must hold at the end. A repeated header overwrites its flag, so the last one
    // counts. An extension or subprotocol fails the check at once, because the request offered
    // none.
    bool upgrade = false, connection = false, accepted = false;
    while (!head.empty()) {
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return -1;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Upgrade"))
            upgrade = iequals(value, "websocket");
        else if (iequals(name, "Connection"))
            connection = has_token(value, "upgrade");
        else if (iequals(name, "Sec-WebSocket-Accept"))
            accepted = value == std::string_view(accept);
        else if (iequals(name, "Sec-WebSocket-Extensions") || iequals(name, "Sec-WebSocket-Protocol"))
            return -1;
    }
    // The result is the offset just past the blank line; bytes from there to len are already
    // websocket frames and must be kept.
    return upgrade && connection && accepted ? int(end + 4) : -1;
}
