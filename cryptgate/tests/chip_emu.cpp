// Crypto chip emulator for tests: serves the chip's command frames on a
// local SOCK_SEQPACKET socket (the private-root form of the SPI device, see
// common/platform/spi.h), so a daemon and tool processes share one chip.
//
//   chip_emu <socket path> <state dir>
//
// Suite: ECDSA P-256/SHA-256 signatures (r || s, 64 bytes), AES-128-CBC
// with the 16 bytes of session parameters as IV (station mode, key
// sta.key) or the first 16 of the 32 (tool mode, key tool.key).  The state
// dir receives chip_key.pem, sta.key, tool.key and commands.log (each
// command frame in hex, one a line) for the test doubles.
//
// Challenges follow the command sequence: station authentication signs
// R1 || R2 and the following station verification checks the station's
// signature over R2 || R1 once; a tool certificate check makes the next
// random the tool's challenge, checked once by the tool signature.  Only
// master-station key slots 1-4 verify station signatures.
//
// Fault injection: a packet "CTL:<word> <count> [<sw>]" answered "ok":
//   lrc N    the next N responses carry a wrong LRC
//   le N     the next N responses announce one data byte more than they carry
//   sw N XXXX the next N commands are answered with status word XXXX
//   fail N   the next N transfers fail (no response)
//   clear    no more faults
#include "cryptgate/tests/peer_crypto.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using peer::bytes;

namespace {

struct Chip {
    std::string dir;
    evp_pkey_st_ptr key;
    uint8_t sta_key[16];
    uint8_t tool_key[16];
    bytes slots[7];
    bytes file81;  // 2-byte length, then the certificate
    uint8_t number[8] = {0x47, 0x4D, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    uint8_t key_version = 1;
    std::optional<bytes> sta_challenge;   // R2 || R1 awaiting the station's signature
    bool tool_challenge_next = false;     // the next random is the tool's challenge
    std::optional<bytes> tool_challenge;
    evp_pkey_st_ptr tool_pub;
    int fault_lrc = 0, fault_le = 0, fault_sw = 0, fault_fail = 0;
    uint16_t fault_sw_word = 0x6A82;
};

struct Reply {
    uint16_t sw = 0x9000;
    bytes data;
};

Reply err(uint16_t sw) { return Reply{sw, {}}; }

bytes cat(const bytes& a, const bytes& b)
{
    bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

bool crypt_params(Chip& c, uint8_t p1, uint8_t p2, const bytes& data, const uint8_t** key, bytes& iv, bytes& rest)
{
    size_t plen;
    if (p1 == 0x60 && p2 == 0x01) {
        *key = c.sta_key;
        plen = 16;
    } else if (p1 == 0x62 && p2 == 0x02) {
        *key = c.tool_key;
        plen = 32;
    } else {
        return false;
    }
    if (data.size() < plen) return false;
    iv.assign(data.begin(), data.begin() + 16);
    rest.assign(data.begin() + static_cast<long>(plen), data.end());
    return true;
}

Reply handle(Chip& c, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& d)
{
    const uint16_t op = static_cast<uint16_t>(cla << 8 | ins);
    switch (op) {
    case 0x0084: {  // random
        Reply r{0x9000, peer::random_bytes(8)};
        if (c.tool_challenge_next) {
            c.tool_challenge = r.data;
            c.tool_challenge_next = false;
        }
        return r;
    }
    case 0x00B0:
        if (p1 == 0x99 && p2 == 0x05) return Reply{0x9000, bytes(c.number, c.number + 8)};
        if (p1 == 0x81) {
            if (d.size() != 2) return err(0x6700);
            size_t count = static_cast<size_t>(d[0] << 8 | d[1]);
            if (p2 + count > c.file81.size()) return err(0x6B00);
            return Reply{0x9000, bytes(c.file81.begin() + p2, c.file81.begin() + p2 + static_cast<long>(count))};
        }
        return err(0x6A82);
    case 0x801A:
        return Reply{0x9000, {c.key_version}};
    case 0x8030:
        if (p1 == 1) return c.slots[6].empty() ? err(0x6A82) : Reply{0x9000, c.slots[6]};
        return Reply{0x9000, peer::ec_public_point(c.key)};
    case 0x8022:
    case 0x8024: {
        int slot = op == 0x8024 ? 6 : p1;
        if (slot > 6 || !peer::cert_public_key(d)) return err(0x6A80);
        c.slots[slot] = d;
        return Reply{};
    }
    case 0x800A: {  // sign
        bytes s = peer::sign_rs(c.key, d);
        return s.empty() ? err(0x6F00) : Reply{0x9000, s};
    }
    case 0x8016: {  // station authentication: R1 -> R2, signature over R1 || R2
        if (d.size() != 8) return err(0x6700);
        bytes r2 = peer::random_bytes(8);
        bytes sig = peer::sign_rs(c.key, cat(d, r2));
        c.sta_challenge = cat(r2, d);
        return Reply{0x9000, cat(r2, sig)};
    }
    case 0x8018: {  // station verification over R2 || R1, once
        if (d.size() != 64) return err(0x6700);
        if (!c.sta_challenge) return err(0x6985);
        bytes ch = *c.sta_challenge;
        c.sta_challenge.reset();
        if (p2 < 1 || p2 > 4) return err(0x6A86);
        if (!peer::verify_rs(peer::cert_public_key(c.slots[p2]), ch, d.data())) return err(0x6982);
        return Reply{};
    }
    case 0x8008: {  // verify: message then 64-byte signature, station keys only
        if (d.size() < 64) return err(0x6700);
        if (p2 < 1 || p2 > 4) return err(0x6A86);
        bytes msg(d.begin(), d.end() - 64);
        if (!peer::verify_rs(peer::cert_public_key(c.slots[p2]), msg, d.data() + d.size() - 64)) return err(0x6982);
        return Reply{};
    }
    case 0x8026:
    case 0x802C: {
        const uint8_t* key = nullptr;
        bytes iv, rest, out;
        if (!crypt_params(c, p1, p2, d, &key, iv, rest)) return err(0x6A86);
        if (!peer::aes_cbc(key, iv.data(), rest, ins == 0x26, out)) return err(0x6988);
        return Reply{0x9000, out};
    }
    case 0x801C:
        if (p1 == 0x02) return d.empty() ? err(0x6700) : Reply{};
        if (d.size() != 245) return err(0x6700);
        c.key_version = static_cast<uint8_t>(c.key_version + 1);
        return Reply{};
    case 0x801E: {  // tool certificate, signed by the CA of slot 0
        c.tool_pub.reset();
        c.tool_challenge.reset();
        if (!peer::cert_signed_by(d, peer::cert_public_key(c.slots[0]))) return err(0x6982);
        c.tool_pub = peer::cert_public_key(d);
        c.tool_challenge_next = true;
        return Reply{};
    }
    case 0x8020: {  // tool signature over its challenge, once
        if (d.size() != 64) return err(0x6700);
        if (!c.tool_pub || !c.tool_challenge) return err(0x6985);
        bytes ch = *c.tool_challenge;
        c.tool_challenge.reset();
        if (!peer::verify_rs(c.tool_pub, ch, d.data())) return err(0x6982);
        return Reply{};
    }
    default:
        return err(0x6D00);
    }
}

bytes respond(Chip& c, const uint8_t* cmd, size_t n)
{
    Reply r;
    FILE* log = std::fopen((c.dir + "/commands.log").c_str(), "a");
    if (log) {
        for (size_t i = 0; i < n; ++i) std::fprintf(log, "%02X%s", cmd[i], i + 1 < n ? " " : "\n");
        std::fclose(log);
    }
    if (n < 8 || cmd[0] != 0x55) {
        r = err(0x6700);
    } else {
        size_t lc = static_cast<size_t>(cmd[5] << 8 | cmd[6]);
        if (lc + 8 != n) {
            r = err(0x6700);
        } else {
            uint8_t x = 0;
            for (size_t i = 1; i < 7 + lc; ++i) x ^= cmd[i];
            if (static_cast<uint8_t>(~x) != cmd[7 + lc])
                r = err(0x6A88);
            else
                r = handle(c, cmd[1], cmd[2], cmd[3], cmd[4], bytes(cmd + 7, cmd + 7 + lc));
        }
    }
    if (c.fault_sw > 0) {
        --c.fault_sw;
        r = err(c.fault_sw_word);
    }
    bytes f(r.data.size() + 6);
    f[1] = static_cast<uint8_t>(r.sw >> 8);
    f[2] = static_cast<uint8_t>(r.sw);
    f[3] = static_cast<uint8_t>(r.data.size() >> 8);
    f[4] = static_cast<uint8_t>(r.data.size());
    std::copy(r.data.begin(), r.data.end(), f.begin() + 5);
    uint8_t x = 0;
    for (size_t i = 1; i + 1 < f.size(); ++i) x ^= f[i];
    f.back() = static_cast<uint8_t>(~x);
    if (c.fault_lrc > 0) {
        --c.fault_lrc;
        f.back() ^= 0x5A;
    }
    if (c.fault_le > 0) {
        --c.fault_le;
        size_t le = r.data.size() + 1;
        f[3] = static_cast<uint8_t>(le >> 8);
        f[4] = static_cast<uint8_t>(le);
    }
    return f;
}

void control(Chip& c, const std::string& text)
{
    char word[16] = {0};
    int count = 0;
    unsigned sw = 0;
    int n = std::sscanf(text.c_str(), "%15s %d %x", word, &count, &sw);
    std::string w = word;
    if (w == "lrc") c.fault_lrc = count;
    if (w == "le") c.fault_le = count;
    if (w == "fail") c.fault_fail = count;
    if (w == "sw") {
        c.fault_sw = count;
        if (n == 3) c.fault_sw_word = static_cast<uint16_t>(sw);
    }
    if (w == "clear") c.fault_lrc = c.fault_le = c.fault_fail = c.fault_sw = 0;
}

bool load_or_make_key(const std::string& path, uint8_t out[16])
{
    bytes k = peer::read_file(path);
    if (k.size() != 16) {
        k = peer::random_bytes(16);
        if (!peer::write_file(path, k)) return false;
    }
    std::memcpy(out, k.data(), 16);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: chip_emu <socket> <state dir>\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Chip c;
    c.dir = argv[2];
    c.key = peer::ec_load_pem(c.dir + "/chip_key.pem");
    if (!c.key) {
        c.key = peer::ec_generate();
        peer::ec_save_pem(c.key, c.dir + "/chip_key.pem");
    }
    if (!load_or_make_key(c.dir + "/sta.key", c.sta_key) || !load_or_make_key(c.dir + "/tool.key", c.tool_key)) {
        std::perror("chip_emu: keys");
        return 1;
    }
    // The chip leaves the factory with its own certificate, also in the
    // stored certificate file.
    c.slots[6] = peer::make_cert(c.key, "gateway chip", c.key, "gateway chip");
    c.file81 = {static_cast<uint8_t>(c.slots[6].size() >> 8), static_cast<uint8_t>(c.slots[6].size())};
    c.file81.insert(c.file81.end(), c.slots[6].begin(), c.slots[6].end());

    int ls = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[1]);
    ::unlink(argv[1]);
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 16) != 0) {
        std::perror("chip_emu: socket");
        return 1;
    }
    for (;;) {
        int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        uint8_t pkt[4 + 2048];
        ssize_t n = ::recv(fd, pkt, sizeof pkt, 0);
        if (n >= 4 && std::memcmp(pkt, "CTL:", 4) == 0) {
            control(c, std::string(reinterpret_cast<char*>(pkt) + 4, static_cast<size_t>(n - 4)));
            ::send(fd, "ok", 2, MSG_NOSIGNAL);
        } else if (n > 4) {
            size_t rx_size = static_cast<size_t>(pkt[0]) << 24 | static_cast<size_t>(pkt[1]) << 16 |
                             static_cast<size_t>(pkt[2]) << 8 | pkt[3];
            bytes f = respond(c, pkt + 4, static_cast<size_t>(n - 4));
            if (c.fault_fail > 0) {
                --c.fault_fail;
            } else {
                if (f.size() > rx_size) f.resize(rx_size);
                ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
}
