// MD5 (RFC 1321) for the digest of upgrade data, with the reference
// interface: MD5Init, MD5Update, MD5Final over 64-byte blocks.
#pragma once
#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // bits, low word first
    uint8_t buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const uint8_t* input, size_t len);
void MD5Final(uint8_t digest[16], MD5_CTX* ctx);
