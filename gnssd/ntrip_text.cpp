// The texts of NTRIP: requests, credentials and the source table.
#include "gnssd/ntrip.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The standard casters (rtklib's str2str among them) refuse a client whose
// request carries no "User-Agent: NTRIP ..." line.
constexpr const char* kUserAgent = "User-Agent: NTRIP gnssd/1.0\r\n";
// Credentials: account and password up to this many characters together.
constexpr size_t kCredMax = 384;

// Takes the result of snprintf, which is the length the whole text needs even when it was cut. A
// length equal to size is refused too, as the NUL takes one place: size 10 admits 9 characters.
int fit(int n, size_t size, const char* what)
{
    if (n < 0 || static_cast<size_t>(n) >= size) {
        logmsg(3, "%s too long", what);
        return -1;
    }
    return n;
}

}  // namespace

int ntrip_base64(const char* in, size_t len, char* out, size_t size)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each started group of three bytes gives four characters. The check comes before the first
    // write, so a refused call leaves out untouched.
    const size_t need = (len + 2) / 3 * 4;
    if (need + 1 > size) return -1;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        // Without the cast a byte from 0x80 up could be sign-extended and spoil its neighbours'
        // bits in v.
        const uint32_t a = static_cast<uint8_t>(in[i]);
        const uint32_t b = i + 1 < len ? static_cast<uint8_t>(in[i + 1]) : 0;
        const uint32_t c = i + 2 < len ? static_cast<uint8_t>(in[i + 2]) : 0;
        // 24 bits, read back six at a time from the top: "f" (0x66) gives 0x660000, hence indexes
        // 25 and 32, "Zg", and two '=' for the absent bytes.
        const uint32_t v = a << 16 | b << 8 | c;
        out[o++] = kAlphabet[v >> 18 & 63];
        out[o++] = kAlphabet[v >> 12 & 63];
        out[o++] = i + 1 < len ? kAlphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int ntrip_client_request(char* out, size_t size)
{
    const char* account = nvram_safe_get("ntrip_account");
    if (!account[0]) return -1;
    const char* password = nvram_safe_get("ntrip_password");
    std::array<char, kCredMax + 2> cred;
    const int cn = fit(std::snprintf(cred.data(), cred.size(), "%s:%s", account, password), kCredMax + 1,
                       "ntrip account");
    if (cn < 0) return -1;
    const char* mount = nvram_safe_get("ntrip_mountpoint");
    if (!mount[0]) return -1;
    // Sized for the longest text that passes the check above: 384 bytes, colon included, give 512
    // characters and the NUL. ntrip_base64 therefore cannot fail here and its result is not looked
    // at.
    std::array<char, (kCredMax + 2) / 3 * 4 + 1> b64;
    ntrip_base64(cred.data(), static_cast<size_t>(cn), b64.data(), b64.size());
    return fit(std::snprintf(out, size, "GET /%s HTTP/1.0\r\n%sAuthorization: Basic %s\r\n\r\n", mount, kUserAgent,
                             b64.data()),
               size, "ntrip request");
}

int ntrip_server_request(char* out, size_t size)
{
    return fit(std::snprintf(out, size, "SOURCE %s /%s\r\nSource-Agent:NTRIP NtripServerCMD/1.0\r\n\r\n",
                             nvram_safe_get("ntrip_serv_password"), nvram_safe_get("ntrip_serv_mountpoint")),
               size, "ntrip request");
}

// The path "/" names no mountpoint and Basic carries no credentials, so the table can be requested
// before any account is set.
int ntrip_sourcetable_request(char* out, size_t size)
{
    return fit(std::snprintf(out, size, "GET / HTTP/1.0\r\n%sAuthorization: Basic \r\n\r\n", kUserAgent), size,
               "ntrip request");
}

int ntrip_sourcetable_parse(const uint8_t* data, size_t len, char* out, size_t size)
{
    if (size == 0) return -1;
    // Set before the search, so that out is an empty string even when -1 is returned for a missing
    // status line.
    out[0] = '\0';
    const std::string_view text(reinterpret_cast<const char*>(data), len);
    size_t at = text.find("SOURCETABLE 200 OK");
    if (at == std::string_view::npos) return -1;
    size_t n = 0;
    while ((at = text.find("STR;", at)) != std::string_view::npos) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view rec = text.substr(at, end - at);
        at = end;
        // '%' separates the list and control bytes have no place in it;
        // bytes from 0x80 up are kept (UTF-8 or Latin-1 station names).
        bool fit_for_list = true;
        for (char ch : rec) {
            // As a signed char, a byte from 0x80 up would be negative and fail the test against
            // 0x20.
            const auto c = static_cast<uint8_t>(ch);
            fit_for_list = fit_for_list && c >= 0x20 && c != 0x7F && c != '%';
        }
        if (!fit_for_list) continue;
        // One place is for the '%' and one is kept for the NUL. Stopping here, rather than
        // skipping on to a shorter record, keeps the list an unbroken run of the acceptable
        // records.
        if (n + rec.size() + 1 > size - 1) break;
        std::memcpy(out + n, rec.data(), rec.size());
        n += rec.size();
        out[n++] = '%';
    }
    out[n] = '\0';
    return static_cast<int>(n);
}
