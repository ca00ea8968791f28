/*
 * Wraps OpenSSL's key, signature, cipher and certificate calls so that tests can work with byte
 * vectors and shared key pointers. Keys are generated, loaded from PEM or taken out of a
 * certificate, and then feed the signing, checking and certificate-making functions. Raw OpenSSL
 * objects other than keys are created and freed within one call, and no state is kept between
 * calls.
 */
#include "cryptgate/tests/peer_crypto.h"

#include <cstdio>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace peer {

namespace {
// Takes over the caller's reference: the deleter travels with the shared pointer and frees the key
// when the last copy goes. A null key gives a pointer that tests false, which is how ec_generate
// reports failure.
evp_pkey_st_ptr wrap(EVP_PKEY* k) { return evp_pkey_st_ptr(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); }); }
}  // namespace

evp_pkey_st_ptr ec_generate() { return wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

evp_pkey_st_ptr ec_load_pem(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k ? wrap(k) : nullptr;
}

bool ec_save_pem(const evp_pkey_st_ptr& key, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // With no cipher and no passphrase the key is written unencrypted, so ec_load_pem can read it
    // back without a prompt.
    bool ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose flushes buffered data, so its failure also fails the save. It stands first so that
    // the file is closed even when ok is false.
    return std::fclose(f) == 0 && ok;
}

evp_pkey_st_ptr cert_public_key(const bytes& der)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return nullptr;
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed on
    // the next line.
    EVP_PKEY* k = X509_get_pubkey(x);
    X509_free(x);
    return k ? wrap(k) : nullptr;
}

bytes ec_public_point(const evp_pkey_st_ptr& key)
{
    // An uncompressed P-256 point is 0x04, 32 bytes of X and 32 of Y.
    bytes out(65);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", out.data(), out.size(), &n) != 1) return {};
    out.resize(n);
    return out;
}

bytes sign_rs(const evp_pkey_st_ptr& key, const bytes& msg)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The DER form of a P-256 signature takes at most 72 bytes: two integers of up to 2 + 33 bytes
    // and a 2-byte header. n goes in as the capacity and comes out as the real length.
    bytes der(128);
    size_t n = der.size();
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestSign(ctx, der.data(), &n, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    if (!sig) return {};
    bytes rs(64);
    // Padding to 32 bytes keeps leading zeros; without it a short r or s would not end at its
    // fixed place in the 64 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

bool verify_rs(const evp_pkey_st_ptr& key, const bytes& msg, const uint8_t* sig64)
{
    if (!key) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands both numbers to sig, so ECDSA_SIG_free releases them too. The caller must supply
    // 64 readable bytes.
    ECDSA_SIG_set0(sig, BN_bin2bn(sig64, 32, nullptr), BN_bin2bn(sig64 + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (n <= 0) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(n), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

bool aes_cbc(const uint8_t key[16], const uint8_t iv[16], const bytes& in, bool encrypt, bytes& out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so 16 bytes of input encrypt to 32. out must be a different
    // vector from in, because it is overwritten here before in is read.
    out.assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

bytes make_cert(const evp_pkey_st_ptr& key, const std::string& cn, const evp_pkey_st_ptr& issuer_key,
                const std::string& issuer_cn)
{
    X509* x = X509_new();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Validity starts an hour back, so a clock slightly behind still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME* iname = X509_NAME_new();
    X509_NAME_add_entry_by_txt(iname, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuer_cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, iname);
    X509_NAME_free(iname);
    bytes der;
    // Signing comes after all the fields are set, since the signature covers them.
    if (X509_sign(x, issuer_key.get(), EVP_sha256()) > 0) {
        unsigned char* p = nullptr;
        int n = i2d_X509(x, &p);
        if (n > 0) der.assign(p, p + n);
        OPENSSL_free(p);
    }
    X509_free(x);
    return der;
}

bool cert_signed_by(const bytes& der, const evp_pkey_st_ptr& issuer_key)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return false;
    // Checks the signature alone; names and validity dates play no part.
    bool ok = issuer_key && X509_verify(x, issuer_key.get()) == 1;
    X509_free(x);
    return ok;
}

// An empty result can mean either an empty file or one that could not be opened.
bytes read_file(const std::string& path)
{
    bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

bool write_file(const std::string& path, const bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

bytes random_bytes(size_t n)
{
    bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

}  // namespace peer
