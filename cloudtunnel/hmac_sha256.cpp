/*
 * Hashes bytes with OpenSSL's SHA-256 and builds HMAC from two passes over it: the inner pass
 * takes the padded key and the data, the outer one the re-padded key and the inner digest. One
 * context serves both passes, because finishing a hash starts the next.
 */
#include "cloudtunnel/hmac_sha256.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

int sha256_init(sha256_ctx* ctx)
{
    SHA256_Init(&ctx->c);
    return 0;
}

void sha256_update(sha256_ctx* ctx, const void* bytes, size_t length)
{
    SHA256_Update(&ctx->c, bytes, length);
}

void sha256_final(sha256_ctx* ctx, uint8_t digest[SHA256_DIGEST_BYTES])
{
    SHA256_Final(digest, &ctx->c);
    sha256_init(ctx);
}

void sha256_hash(uint8_t digest[SHA256_DIGEST_BYTES], const void* bytes, size_t length)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes, length);
    sha256_final(&ctx, digest);
}

// Returns -1 from the function it is used in, so that function must return an int.
#define API_CHECK(cond)                                                                        \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            fprintf(stderr, "API check '%s' failed at %s (%s:%d)\n", #cond, __func__, __FILE__, \
                    __LINE__);                                                                 \
            fflush(stderr);                                                                    \
            return -1;                                                                         \
        }                                                                                      \
    } while (0)

int hmac_sha256(uint8_t out[SHA256_DIGEST_BYTES], const void* data, size_t data_len, const void* key,
                size_t key_len)
{
    API_CHECK(out);
    API_CHECK(data);
    API_CHECK(key);
    API_CHECK(key_len <= 64);

    // The zeros fill a short key up to a full block, as HMAC requires.
    uint8_t pad[SHA256_BLOCK_BYTES] = {};
    memcpy(pad, key, key_len);
    for (auto& b : pad)
        b ^= 0x36;
    uint8_t inner[SHA256_DIGEST_BYTES];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, pad, sizeof pad);
    sha256_update(&ctx, data, data_len);
    sha256_final(&ctx, inner);
    // Undoes the first XOR and applies the second in one step: key byte 0x0b became 0x3d, and 0x3d
    // ^ 0x6a is 0x57, which is 0x0b ^ 0x5c.
    for (auto& b : pad)
        b ^= 0x36 ^ 0x5c;
    sha256_update(&ctx, pad, sizeof pad);
    sha256_update(&ctx, inner, sizeof inner);
    sha256_final(&ctx, out);
    // One XOR would turn pad back into the key. A plain memset this close to the return could be
    // optimised away.
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    return 0;
}
