// The opening handshake: the key's expected answer and the server answers
// taken or refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloudtunnel/ws_upgrade.h"

namespace {

// Checks the base64 and SHA-1 steps against a published pair: a 24-character key gives a
// 28-character accept value. The extra byte of the buffer holds the NUL that the string comparison
// needs.
TEST(WsUpgrade, AcceptOfTheStandardsSampleKey)
{
    char accept[WS_ACCEPT_LEN + 1];
    ws_upgrade_accept_for("dGhlIHNhbXBsZSBub25jZQ==", accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The key is random, so no whole request can be compared. The test checks the fixed start and the
// blank line at the end, and searches for the lines between.
TEST(WsUpgrade, RequestNamesHostKeyAndVersion)
{
    ws_upgrade_key k;
    ASSERT_EQ(ws_upgrade_key_new(&k), 0);
    EXPECT_EQ(strlen(k.key), size_t(WS_KEY_LEN));
    char buf[512];
    int n = ws_upgrade_request(buf, sizeof buf, "cloud.example", "443", k.key);
    ASSERT_GT(n, 0);
    std::string req(buf, size_t(n));
    // rfind() with position 0 matches only at the start of the text, so 0 means that the request
    // begins with these two lines.
    EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\nHost: cloud.example:443\r\n", 0), 0u) << req;
    EXPECT_NE(req.find(std::string("Sec-WebSocket-Key: ") + k.key + "\r\n"), std::string::npos);
    EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
    // An IPv6 address must be put in brackets, or its own colons would run into the one before the
    // port.
    n = ws_upgrade_request(buf, sizeof buf, "::1", "8080", k.key);
    EXPECT_NE(std::string(buf, size_t(n)).find("Host: [::1]:8080\r\n"), std::string::npos);
    // The request line (16 bytes) and the Host line (25 bytes) already make 41, so a 40-byte
    // buffer must be refused and not filled with a cut request.
    EXPECT_EQ(ws_upgrade_request(buf, 40, "cloud.example", "443", k.key), -1);
}

// Each case is a whole answer given in one call. The pairs close to each other matter most: "101"
// without a reason is taken, while "1010" is refused, so the status must be compared as a whole
// word and not as a prefix.
TEST(WsUpgrade, AnswersTakenOrRefused)
{
    const char* accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    // Cutting the last two bytes leaves one line end and no blank line, which must give 0 (read
    // more), not a refusal.
    const std::string good_head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    struct Case {
        const char* name;
        std::string text;
        // 1 is only a marker, because the real length differs from case to case; the loop below
        // works it out. The overlong case has 17 + 3 + 8192 bytes and no blank line, so it must
        // give -1 where a shorter one would give 0.
        int want;  // -1 refused, 0 more needed, 1 the header's length
    } cases[] = {
        {"complete", good_head, 1},
        {"frames behind the header", good_head + "\x82\x01x", 1},
        {"any case, blanks, token lists", "HTTP/1.1 101 OK\r\nupgrade:  WebSocket \r\nCONNECTION: keep-alive, upgrade\r\n"
                                          "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", 1},
        {"status without reason", "HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", 1},
        {"header not ended", good_head.substr(0, good_head.size() - 2), 0},
        {"nothing yet", "", 0},
        {"not switching", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", -1},
        {"status 1010", "HTTP/1.1 1010 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", -1},
        {"wrong accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", -1},
        {"no accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", -1},
        {"no upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", -1},
        {"connection without upgrade", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: close\r\n"
                                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", -1},
        {"extension not asked for", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                    "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", -1},
        {"line without colon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n", -1},
        {"header too long", "HTTP/1.1 101 OK\r\nX: " + std::string(WS_UPGRADE_RESPONSE_MAX, 'a'), -1},
    };
    for (const auto& c : cases) {
        int r = ws_upgrade_response_check(c.text.data(), c.text.size(), accept);
        // The length ends just behind the first blank line. With three frame bytes appended, the
        // result must therefore be three less than the text's size.
        int want = c.want == 1 ? int(c.text.find("\r\n\r\n") + 4) : c.want;
        EXPECT_EQ(r, want) << c.name;
    }
}

}  // namespace
