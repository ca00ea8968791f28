/*
 * Checks the SHA-256 and HMAC functions against known digests written as hex, and checks that
 * refused arguments give -1, the right message and an unchanged output buffer. Tables drive the
 * loops, so a new vector needs only a new row. The SHA messages are also fed one byte at a time,
 * which tests the buffering across blocks as well as the one-call path.
 */
#include "cloudtunnel/hmac_sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* b, size_t n)
{
    std::string s;
    // Two digits and the NUL that snprintf adds.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// FIPS 180-4 example messages.
struct ShaCase {
    // The 56-byte message needs a second block for its padding: 56 + 1 + 8 is 65, one more than a
    // block holds.
    std::string msg;
    const char* digest;
} kSha[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
};

TEST(Sha256, FipsVectorsInOneUpdateAndByteByByte)
{
    for (const auto& c : kSha) {
        uint8_t d[32];
        sha256_hash(d, c.msg.data(), c.msg.size());
        EXPECT_EQ(hex(d, 32), c.digest) << c.msg.size();

        sha256_ctx ctx;
        sha256_init(&ctx);
        for (char ch : c.msg)
            sha256_update(&ctx, &ch, 1);
        sha256_final(&ctx, d);
        EXPECT_EQ(hex(d, 32), c.digest) << c.msg.size();
    }
}

TEST(Sha256, ContextIsReadyAgainAfterFinal)
{
    sha256_ctx ctx;
    uint8_t d[32];
    sha256_init(&ctx);
    sha256_update(&ctx, "xyz", 3);
    // This digest is overwritten below; the call matters for the restart it does. State left over
    // from xyz would change the digest of abc.
    sha256_final(&ctx, d);
    sha256_update(&ctx, "abc", 3);  // no new init
    sha256_final(&ctx, d);
    EXPECT_EQ(hex(d, 32), kSha[0].digest);
}

// RFC 4231 test cases 1-5, and a key of exactly one block.
struct HmacCase {
    std::vector<uint8_t> key, data;
    const char* mac;  // case 5: the published 128-bit truncation
} kHmac[] = {
    {bytes(20, 0x0b), bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {bytes("Jefe"), bytes("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
     bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {bytes(20, 0x0c), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    {bytes(64, 'k'), bytes("data"), "93244b031118b8060c6619e5900fcf916faefb2d8d020fecb22ae0f62275db08"},
};

TEST(HmacSha256, Rfc4231Vectors)
{
    for (const auto& c : kHmac) {
        uint8_t mac[32];
        // Fatal on failure, since mac would then hold no result to compare.
        ASSERT_EQ(hmac_sha256(mac, c.data.data(), c.data.size(), c.key.data(), c.key.size()), 0);
        // Compares as many digits as the row gives: 32 for the truncated MAC (16 bytes), 64 for
        // the others.
        std::string want = c.mac;
        EXPECT_EQ(hex(mac, 32).substr(0, want.size()), want) << c.key.size();
    }
}

TEST(HmacSha256, RefusedArgumentsLeaveOutUntouched)
{
    const auto long_key = bytes(131, 0xaa);  // RFC 4231 cases 6 and 7
    const auto data = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
    const uint8_t k = 1;
    // Each row breaks one check and satisfies the others, so the message shows which one fired. 65
    // is the shortest key length refused, while 64 passes in the table above. A null key is
    // refused even with length 0.
    struct Case {
        bool null_out;
        const void* data;
        const void* key;
        size_t key_len;
        // The quotes are part of the text, so 'key' cannot match the message for 'key_len <= 64'.
        const char* check;
    } cases[] = {
        {false, data.data(), long_key.data(), 131, "'key_len <= 64'"},
        {false, data.data(), long_key.data(), 65, "'key_len <= 64'"},
        {false, data.data(), nullptr, 0, "'key'"},
        {false, nullptr, &k, 1, "'data'"},
        {true, data.data(), &k, 1, "'out'"},
    };
    for (const auto& c : cases) {
        uint8_t mac[32];
        // The known fill makes a stray write visible.
        memset(mac, 0x5a, sizeof mac);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hmac_sha256(c.null_out ? nullptr : mac, c.data, data.size(), c.key, c.key_len), -1);
        std::string err = testing::internal::GetCapturedStderr();
        // Stops at the bracket, since the file path and line number after it can change.
        EXPECT_NE(err.find(std::string("API check ") + c.check + " failed at hmac_sha256 ("), std::string::npos)
            << err;
        for (uint8_t b : mac)
            ASSERT_EQ(b, 0x5a);
    }
}

}  // namespace
