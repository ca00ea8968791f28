// Client side of the websocket opening handshake (HTTP/1.1 upgrade): the
// request, the key and the accept value it expects, and the check of the
// server's answer.
#pragma once
#include <cstddef>

enum {
    WS_KEY_LEN = 24,                   // base64 of 16 random bytes
    WS_ACCEPT_LEN = 28,                // base64 of a SHA-1 digest
    WS_UPGRADE_RESPONSE_MAX = 8192,    // longest answer header taken
};

struct ws_upgrade_key {
    char key[WS_KEY_LEN + 1];
    char accept[WS_ACCEPT_LEN + 1];    // what the server must answer
};

// A fresh key from the kernel's random source; 0 or -1.
int ws_upgrade_key_new(ws_upgrade_key* k);
// accept = base64(SHA-1(key + the protocol's GUID)).
void ws_upgrade_accept_for(const char* key, char accept[WS_ACCEPT_LEN + 1]);

// The GET request for "/" on host:port; its length, or -1 when it does not fit.
int ws_upgrade_request(char* buf, size_t size, const char* host, const char* port, const char* key);

// Checks the answer collected so far (len bytes, no NUL needed):
//   > 0  the header is complete and accepted: its length with the blank line
//        (bytes after it are already websocket frames)
//     0  incomplete: read more
//    -1  refused: not "HTTP/1.1 101", Upgrade not websocket, Connection without
//        upgrade, wrong Sec-WebSocket-Accept, an extension or subprotocol we did
//        not ask for, or no end within WS_UPGRADE_RESPONSE_MAX bytes
int ws_upgrade_response_check(const char* data, size_t len, const char* accept);
