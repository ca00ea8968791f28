// The cryptography of the test peers (chip emulator, master-station and
// tool doubles), on OpenSSL: ECDSA P-256 with SHA-256 (signatures as the
// 64 bytes r || s), AES-128-CBC with PKCS#7 padding, X.509 certificates.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using evp_pkey_st_ptr = std::shared_ptr<struct evp_pkey_st>;

namespace peer {

using bytes = std::vector<uint8_t>;

evp_pkey_st_ptr ec_generate();
evp_pkey_st_ptr ec_load_pem(const std::string& path);       // private key, PEM
bool ec_save_pem(const evp_pkey_st_ptr& key, const std::string& path);
evp_pkey_st_ptr cert_public_key(const bytes& der);           // null when no certificate
bytes ec_public_point(const evp_pkey_st_ptr& key);           // 65-byte uncompressed point

bytes sign_rs(const evp_pkey_st_ptr& key, const bytes& msg);  // 64 bytes, empty on failure
bool verify_rs(const evp_pkey_st_ptr& key, const bytes& msg, const uint8_t* sig64);

// Encrypt or decrypt; false on a padding or key error.
bool aes_cbc(const uint8_t key[16], const uint8_t iv[16], const bytes& in, bool encrypt, bytes& out);

// A certificate for `key` named cn, signed by issuer_key under issuer_cn
// (self-signed when issuer_key is key).  DER.
bytes make_cert(const evp_pkey_st_ptr& key, const std::string& cn, const evp_pkey_st_ptr& issuer_key,
                const std::string& issuer_cn);
// True when the certificate's signature checks with issuer_key.
bool cert_signed_by(const bytes& der, const evp_pkey_st_ptr& issuer_key);

bytes read_file(const std::string& path);
bool write_file(const std::string& path, const bytes& data);
bytes random_bytes(size_t n);

}  // namespace peer
