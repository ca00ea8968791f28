/*
 * Checks the message builders byte for byte and the parsers against tables of good and bad input.
 * A fixed time makes headers and signs repeatable, and the expected texts are put together here
 * independently of the code under test. Built messages are read from the send buffer without
 * consuming them, so the same bytes can then be parsed back. Other tests hold the limits: field
 * sizes, the one-block secret, buffers that are too small, and what must or must not appear in the
 * log.
 */
#include "cloudtunnel/proxy_msg.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Also written out as digits in header() below; the two must be changed together, and the expected
// signs with them.
const time_t kNow = 1700000000;
// 98 bytes long, which counts in the buffer size test below.
const char kServices[] =
    R"([{"service_type":"SSH","service_name":"ssh_localhost","service_ip":"127.0.0.1","service_port":22}])";

// Copies by length, since the buffer's content is not treated as a C string, and leaves the read
// position alone.
std::string unread(RABuffer& b)
{
    return std::string(reinterpret_cast<char*>(getRABufferReadPointer(&b)), static_cast<size_t>(getRABufferReadLen(&b)));
}

// Repeats the exact spacing of the real format: a blank follows the colon of the first three
// members, but not that of timestamp and token.
std::string header(int type, int payload_len, const std::string& msg_id, const std::string& token)
{
    return "{\"msg_type\": " + std::to_string(type) + ",\"payload_len\": " + std::to_string(payload_len) +
           ",\"msg_id\": \"" + msg_id + "\",\"timestamp\":1700000000,\"token\":\"" + token + "\"}\r\n\r\n";
}

// An answer: the header counts every payload byte.
std::string with_header(const std::string& msg_id, const std::string& token, const std::string& payload)
{
    return header(0, static_cast<int>(payload.size()), msg_id, token) + payload;
}

// googletest makes a new fixture for each test, so every test starts with its own root and its own
// empty send buffer.
struct ProxyMsgTest : ::testing::Test {
    rtest::PrivateRoot root;
    RABuffer send;
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("ali_iot_log_en", "1");
        // A failed assertion in SetUp keeps the test body from running on a buffer that was not
        // created.
        ASSERT_EQ(createRABuffer(&send, RA_BUFFER_SIZE), 0);
    }
};

TEST_F(ProxyMsgTest, GoldenAnswers)
{
    // 30 characters, the length of a generated id.
    const std::string sid = "abcdefghijABCDEFGHIJ0123456789";
    struct Case {
        // A plain function pointer: the lambdas below capture nothing, so sid has to come in as an
        // argument.
        int (*build)(RABuffer*, const std::string&);
        std::string bytes;
    } cases[] = {
        {[](RABuffer* b, const std::string&) { return buildVerifyAccountAnswer(b, "m1", kNow); },
         header(0, 51, "m1", "") + "{\"code\": 0, \"message\": \"verify account ok\"}\r\n\r\nnull"},
        {[](RABuffer* b, const std::string&) {
             // The 65 below is counted by hand: 57 bytes of status object, 4 of separator and 4 of
             // "null".
             return buildErrorAnswer(b, RA_ERR_PARSE_VERIFY_ACCOUNT, "parse VerifyAccount failed", "m2", kNow);
         },
         header(0, 65, "m2", "") + "{\"code\": 101601, \"message\": \"parse VerifyAccount failed\"}\r\n\r\nnull"},
        {[](RABuffer* b, const std::string& s) { return buildNewSessionAnswer(b, "m3", s.c_str(), kNow); },
         with_header("m3", sid, "{\"code\": 0, \"message\": \"new session response\"}\r\n\r\n{\"session_id\": \"" +
             sid + "\"}")},
        {[](RABuffer* b, const std::string& s) { return buildReleaseSessionAnswer(b, "m4", s.c_str(), kNow); },
         with_header("m4", sid,
                     "{\"code\": 0, \"message\": \"release session response\"}\r\n\r\n{\"session_id\": \"" + sid + "\"}")},
        {[](RABuffer* b, const std::string& s) {
             return buildHeaderOnlyMessage(b, RA_MSG_RELEASE_SESSION, "m5", s.c_str(), kNow);
         },
         header(5, 0, "m5", sid)},
        {[](RABuffer* b, const std::string&) {
             // A NULL message becomes the quoted text "null", while NULL data becomes a bare null
             // after the separator.
             return buildResponseMessage(b, "m6", nullptr, 7, nullptr, nullptr, kNow);
         },
         with_header("m6", "", "{\"code\": 7, \"message\": \"null\"}\r\n\r\nnull")},
    };
    for (const auto& c : cases) {
        // All cases share one buffer, so each build must also drop what the previous case left
        // unread.
        ASSERT_EQ(c.build(&send, sid), 0);
        EXPECT_EQ(unread(send), c.bytes);
        // What the device sends parses back with the same header rules.
        ProxyProtocolHeader h{};
        ASSERT_EQ(getRemoteAccessProtocolHeader(&send, &h), 0);
        // Holds only while parsing does not consume the header: the unread length is still header
        // plus payload. For the message without payload both sides are 0.
        EXPECT_EQ(h.payload_len, getRABufferReadLen(&send) - h.header_len);
    }
}

TEST_F(ProxyMsgTest, GoldenHandshake)
{
    // The sign expected below depends on the names, the secret and kNow, so changing any of these
    // inputs means computing it anew.
    ASSERT_EQ(buildHandshakeMessage(&send, "a1PK", "dev1", "s3cret", kServices, kNow), 0);
    std::string payload = std::string("{\"uuid\": \"alibaba_iot\",\"product_key\": \"a1PK\",\"device_name\": \"dev1\",") +
                          "\"version\":\"2.1\",\"IP\":\"\",\"MAC\":\"\",\"token\":\"\", \"service_meta\": " + kServices +
                          ",\"signmethod\": \"hmacsha256\", \"sign\": "
                          "\"3b4da659374971f5cdfeab884d2c4466228022b5bfd4782b5410d57ab85793a3\"}";
    EXPECT_EQ(unread(send), header(1, static_cast<int>(payload.size()), RA_HANDSHAKE_MSG_ID, "") + payload);
    // The sign string and the payload may both be logged during the build; the secret belongs to
    // neither.
    EXPECT_EQ(root.messages().find("s3cret"), std::string::npos);
}

// 64 bytes is the last length accepted as a key. One more must fail the whole handshake, not only
// the sign.
TEST_F(ProxyMsgTest, DeviceSecretOfOneBlockSignsLongerIsAnError)
{
    char sign[65];
    ASSERT_EQ(calc_sign(sign, "a1PK", "dev1", std::string(64, 'k').c_str(), kNow), 0);
    EXPECT_STREQ(sign, "a48c10a3d1615af8c5b7ad77f60913b66e74852478c6cdb27985736daddf7489");

    // The capture must start before the call that is expected to write to stderr, and reading it
    // back ends it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(buildHandshakeMessage(&send, "a1PK", "dev1", std::string(65, 'k').c_str(), kServices, kNow), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("key_len <= 64"), std::string::npos);
    EXPECT_EQ(getRABufferReadLen(&send), 0);  // nothing to send, never a zero sign
}

TEST_F(ProxyMsgTest, TooLargeMessagesAreRefusedNotCut)
{
    RABuffer small;
    ASSERT_EQ(createRABuffer(&small, 300), 0);
    // The length sum is 11 + 4 + 64 + 98 + 4 + 166 = 347, so 300 bytes are refused before anything
    // is formatted.
    EXPECT_EQ(buildHandshakeMessage(&small, "a1PK", "dev1", "s", kServices, kNow), -1);
    EXPECT_EQ(getRABufferReadLen(&small), 0);
    // A payload that fits but leaves no room for the header.
    std::string msg(230, 'm');
    // The payload takes 26 + 230 + 8 = 264 of the 300 bytes, but its header needs 86 more. The
    // failure comes only at the join, after the payload is in place, so this covers the reset of a
    // half-built message.
    EXPECT_EQ(buildErrorAnswer(&small, 1, msg.c_str(), "m", kNow), -1);
    EXPECT_EQ(getRABufferReadLen(&small), 0);
    char buf[16];
    // The full text would be 38 bytes; the first byte must be NUL afterwards, not the start of a
    // cut text.
    EXPECT_EQ(spliceProxyProtocolResponsePayload(buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(buf[0], 0);
    // A size of 0 is refused before the buffer is touched.
    EXPECT_EQ(spliceProxyProtocolHeader(buf, 0, 0, 0, "m", nullptr), -1);
}

TEST_F(ProxyMsgTest, PingHasARandomIdAndNoPayload)
{
    // The NULL msg_id asks for a generated id and the NULL token for an empty one.
    ASSERT_EQ(buildHeaderOnlyMessage(&send, RA_MSG_KEEPALIVE_PING, nullptr, nullptr, kNow), 0);
    ProxyProtocolHeader h{};
    ASSERT_EQ(getRemoteAccessProtocolHeader(&send, &h), 0);
    EXPECT_EQ(h.msg_type, RA_MSG_KEEPALIVE_PING);
    EXPECT_EQ(h.payload_len, 0);
    EXPECT_EQ(strlen(h.msg_id), 30u);
    EXPECT_STREQ(h.token, "");
    // Nothing follows the separator, so the header is the entire message.
    EXPECT_EQ(h.header_len, getRABufferReadLen(&send));
}

TEST(ProxyIds, ThirtyCharactersOfTheAlphabetAndNotRepeated)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // The copy into a string is needed: the next call overwrites the static buffer.
        std::string id = rand_string_static();
        ASSERT_EQ(id.size(), 30u);
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                  std::string::npos);
        seen.insert(id);
    }
    // The set drops duplicates, so 200 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
}

// ok is the expected return value, 0 or -1. With -1 the remaining members are not compared.
struct HeaderCase {
    const char* text;
    int ok;
    int msg_type, payload_len;
    const char* msg_id;
    const char* token;
    int64_t timestamp;
};

// In the row with "a}b" the header ends inside the token, which leaves that member without its
// closing quote; the expected token is therefore empty, while the two members before it are still
// read.
const HeaderCase kHeaders[] = {
    {"{\"msg_type\": 4,\"payload_len\": 2,\"msg_id\": \"id1\",\"timestamp\":17,\"token\":\"t\"}\r\n\r\n{}", 0, 4, 2,
     "id1", "t", 17},
    {" {\"msg_type\": 4,\"payload_len\": 0}\r\n\r\n", -1, 0, 0, "", "", 0},  // blank before "{"
    {"{\"payload_len\": 0}\r\n\r\n", -1, 0, 0, "", "", 0},
    {"{\"msg_type\": 4}\r\n\r\n", -1, 0, 0, "", "", 0},
    {"{\"x\": [1],\"payload_len\": \"12\",\"msg_type\": 22}\r\n\r\n", 0, 22, 12, "", "", 0},  // order, string number
    {"{\"msg_typeX\": 9,\"msg_type\": 4,\"payload_len\": 0}\r\n\r\n", 0, 9, 0, "", "", 0},     // prefix match
    {"{\"msg_type\": 4,\"payload_len\": 0,\"token\": \"a}b\"}\r\n\r\n", 0, 4, 0, "", "", 0},  // ends at the first "}"
    {"{\"msg_type\": 4,\"payload_len\": 0}\r\n\r", -1, 0, 0, "", "", 0},                        // separator cut short
    {"{\"msg_type\": 4,\"payload_len\": 99999999999}\r\n\r\n", 0, 4, INT32_MAX, "", "", 0},
    {"{\"msg_type\": 257,\"payload_len\": 0,\"timestamp\": -5}\r\n\r\n", 0, 257, 0, "", "", 5},
};

TEST_F(ProxyMsgTest, HeaderTable)
{
    for (const auto& c : kHeaders) {
        // Zeroed for each row, because the parser does not touch the fields of absent members and
        // the table expects 0 or an empty string there.
        ProxyProtocolHeader h{};
        size_t len = strlen(c.text);
        ASSERT_EQ(parseProxyProtocolHeader(c.text, len, &h), c.ok) << c.text;
        if (c.ok != 0)
            continue;
        EXPECT_EQ(h.msg_type, c.msg_type) << c.text;
        EXPECT_EQ(h.payload_len, c.payload_len) << c.text;
        EXPECT_STREQ(h.msg_id, c.msg_id) << c.text;
        EXPECT_STREQ(h.token, c.token) << c.text;
        EXPECT_EQ(h.timestamp, c.timestamp) << c.text;
        // The brace's index plus one is the header's length, and the separator adds four.
        EXPECT_EQ(h.header_len, static_cast<int32_t>(strchr(c.text, '}') - c.text + 5));
    }
    EXPECT_EQ(parseProxyProtocolHeader(nullptr, 4, nullptr), -1);
    EXPECT_NE(root.messages().find("header json formate error:  "), std::string::npos);
}

TEST_F(ProxyMsgTest, LongIdsAreCutTo63)
{
    // The token has exactly the size of its field and still loses one character, because the NUL
    // needs the last byte.
    std::string id(70, 'i'), tok(64, 't');
    std::string text = "{\"msg_type\": 0,\"payload_len\": 0,\"msg_id\": \"" + id + "\",\"token\": \"" + tok + "\"}\r\n\r\n";
    ProxyProtocolHeader h{};
    ASSERT_EQ(parseProxyProtocolHeader(text.c_str(), text.size(), &h), 0);
    EXPECT_EQ(std::string(h.msg_id), id.substr(0, 63));
    EXPECT_EQ(std::string(h.token), tok.substr(0, 63));
}

TEST_F(ProxyMsgTest, HeaderParserStaysInsideAFullBuffer)
{
    // The message fills the receive buffer to its last byte: no NUL after it.
    std::string text = "{\"msg_type\": 22,\"payload_len\": 3,\"token\": \"abc";
    RABuffer rx;
    // The buffer is created with exactly the size of the text, so a parser or log call that looked
    // for a terminating NUL would run past the end.
    ASSERT_EQ(createRABuffer(&rx, static_cast<int32_t>(text.size())), 0);
    ASSERT_EQ(writeRABuffer(&rx, text.data(), static_cast<int32_t>(text.size())), 0);
    ProxyProtocolHeader h{};
    // The text has neither a closing brace nor a closing quote, so the search has to stop at the
    // length alone.
    EXPECT_EQ(getRemoteAccessProtocolHeader(&rx, &h), -1);
    EXPECT_NE(root.messages().find("parse proxy header failed: "), std::string::npos);
}

TEST_F(ProxyMsgTest, HandshakeAnswer)
{
    struct Case {
        const char* payload;
        int ok;
        int32_t code;
    } cases[] = {
        {"{\"code\": 0, \"message\": \"ok\"}", 0, 0},
        {"{\"code\": 4011}", 0, 4011},
        {"{\"code\": \"0\"}", -1, 0},  // a string is not a number
        {"{\"message\": \"x\"}", -1, 0},
        {"", -1, 0},
    };
    for (const auto& c : cases) {
        // A value that no row expects, so a success that failed to write code would show.
        int32_t code = -99;
        EXPECT_EQ(parseProxyProtocolHandShakeResponse(c.payload, strlen(c.payload), &code), c.ok) << c.payload;
        if (c.ok == 0) {
            EXPECT_EQ(code, c.code);
        }
    }
    EXPECT_NE(root.messages().find("cloud response packet error: "), std::string::npos);
}

TEST_F(ProxyMsgTest, VerifyAccountPayload)
{
    // The longest username that fits its 256-byte field with the NUL, and one byte more.
    const std::string u255(255, 'u'), u256(256, 'u');
    struct Case {
        std::string payload;
        int ok;
        const char* log;
    } cases[] = {
        {"{\"username\": \"" + u255 + "\", \"password\": \"pw\"}", 0, nullptr},
        {"{\"username\": \"" + u256 + "\", \"password\": \"pw\"}", -1, "account:username is too long"},
        {"{\"username\": \"u\", \"password\": \"" + u256 + "\"}", -1, "account:password is too long"},
        {"{\"username\": \"u\", \"password\": \"\"}", -1, "verify account body is invalid"},
        {"{\"username\": 5, \"password\": \"p\"}", -1, "verify account body is invalid"},
        {"{\"password\": \"p\"}", -1, "verify account body is invalid"},
    };
    for (const auto& c : cases) {
        VerifyAccountRequest req{};
        EXPECT_EQ(parseProxyProtocolVerifyAccount(c.payload.data(), c.payload.size(), &req), c.ok);
        if (c.ok == 0) {
            // Only the first row succeeds, so its values can be written here directly.
            EXPECT_EQ(std::string(req.username), u255);
            EXPECT_STREQ(req.password, "pw");
        } else {
            EXPECT_NE(root.messages().find(c.log), std::string::npos) << c.log;
        }
    }
    // Searched after all rows, so it covers the log lines of the accepted payload and of the
    // refused ones.
    EXPECT_EQ(root.messages().find("\"pw\""), std::string::npos);  // the payload is never logged
}

TEST_F(ProxyMsgTest, NewSessionPayload)
{
    struct Case {
        const char* payload;
        const char *type, *name, *ip;
        int port;
    } cases[] = {
        {"{}", "SSH", "ssh_localhost", "127.0.0.1", 22},
        {"{\"service_port\": \"80\"}", "SSH", "ssh_localhost", "127.0.0.1", 22},
        {"{\"service_ip\": \"12345678901234567890\", \"service_port\": 2222}", "SSH", "ssh_localhost",
         "123456789012345", 2222},
        {"{\"service_type\": \"HTTP\", \"service_name\": \"\", \"service_ip\": \"10.0.0.1\", \"service_port\": 80}",
         "HTTP", "ssh_localhost", "10.0.0.1", 80},
    };
    for (const auto& c : cases) {
        NewSessionRequest req;
        // Fills the struct with a non-zero pattern, so a default the parser did not write would
        // show up in the comparisons.
        memset(&req, 0x55, sizeof req);
        parseProxyProtocolNewSessionPayload(c.payload, strlen(c.payload), &req);
        // The rows cover an absent member, a port of the wrong type, an address cut from 20 to 15
        // characters and an empty name; in all but the cut one the default must stay.
        EXPECT_STREQ(req.service_type, c.type) << c.payload;
        EXPECT_STREQ(req.service_name, c.name) << c.payload;
        EXPECT_STREQ(req.service_ip, c.ip) << c.payload;
        EXPECT_EQ(req.service_port, c.port) << c.payload;
    }
}

}  // namespace
