// SHA-256 and HMAC-SHA256 for the handshake sign, on OpenSSL's
// implementation.  HMAC keys are at most one block (64 bytes): a longer key
// is refused (message on standard error, -1) rather than hashed first.
#pragma once
#include <cstddef>
#include <cstdint>

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

enum { SHA256_DIGEST_BYTES = 32, SHA256_BLOCK_BYTES = 64 };

struct sha256_ctx {
    SHA256_CTX c;  // lives on its user's stack; nothing is allocated
};

int sha256_init(sha256_ctx* ctx);
void sha256_update(sha256_ctx* ctx, const void* bytes, size_t length);
// Writes the digest and makes the context ready for the next hash.
void sha256_final(sha256_ctx* ctx, uint8_t digest[SHA256_DIGEST_BYTES]);
void sha256_hash(uint8_t digest[SHA256_DIGEST_BYTES], const void* bytes, size_t length);

// 0, or -1 after "API check '<check>' failed at hmac_sha256 (<file>:<line>)"
// on standard error, out left untouched.
int hmac_sha256(uint8_t out[SHA256_DIGEST_BYTES], const void* data, size_t data_len, const void* key,
                size_t key_len);
