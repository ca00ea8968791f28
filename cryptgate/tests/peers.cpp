/*
 * Plays the far ends that the gateway talks to. ChipEmu runs the emulator as a process and steers
 * it over the same socket that stands in for the SPI device, while ScriptedChip serves that socket
 * path from a thread of its own, with a mutex guarding its reply queue and command log. The free
 * functions build and take apart secure frames: sf_payload makes the content, sf_frame wraps and
 * optionally encrypts it, and sf_read reverses this for sf_status and the tests.
 */
#include "cryptgate/tests/peers.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace peer {

std::string hex(const bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        if (i) s += ' ';
        s += t;
    }
    return s;
}

// Characters that are not hex digits are skipped, even between the two digits of a byte, so output
// of hex() reads back unchanged. A lone last digit is dropped: "55 0" gives just 0x55.
bytes unhex(const std::string& s)
{
    bytes b;
    int hi = -1;
    for (char c : s) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            b.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return b;
}

ChipEmu::ChipEmu(rtest::PrivateRoot& root) : root_(root) {}
ChipEmu::~ChipEmu()
{
    if (prog_) prog_->stop();
}

std::string ChipEmu::state_dir() const { return root_.path("/var/chip"); }

bool ChipEmu::start()
{
    ::mkdir(state_dir().c_str(), 0755);
    prog_ = std::make_unique<rtest::Program>(root_, CHIP_EMU_PATH);
    prog_->args({root_.path("/dev/spidev1.0"), state_dir()});
    if (!prog_->start()) return false;
    // Ready once it answers a control packet.
    for (int i = 0; i < 1000; ++i) {
        // The harmless "clear" doubles as the readiness probe. 1000 tries, 10 ms apart, allow
        // about ten seconds before start() gives up.
        if (control("clear")) return true;
        ::usleep(10000);
    }
    return false;
}

bool ChipEmu::control(const std::string& text)
{
    // Each command uses a fresh connection. SOCK_SEQPACKET keeps packet boundaries, so one recv
    // gets the whole answer, and only a 2-byte answer counts as success.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", root_.path("/dev/spidev1.0").c_str());
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        std::string pkt = "CTL:" + text;
        char ans[8];
        ok = ::send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pkt.size()) &&
             ::recv(fd, ans, sizeof ans, 0) == 2;
    }
    ::close(fd);
    return ok;
}

std::vector<std::string> ChipEmu::commands() const
{
    std::vector<std::string> out;
    std::ifstream in(state_dir() + "/commands.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Removing the log makes the next commands() list only what arrives afterwards; a missing log
// reads as an empty list.
void ChipEmu::clear_commands() { ::unlink((state_dir() + "/commands.log").c_str()); }
bytes ChipEmu::sta_key() const { return read_file(state_dir() + "/sta.key"); }
bytes ChipEmu::tool_key() const { return read_file(state_dir() + "/tool.key"); }
evp_pkey_st_ptr ChipEmu::chip_key() const { return ec_load_pem(state_dir() + "/chip_key.pem"); }

ScriptedChip::ScriptedChip(rtest::PrivateRoot& root)
{
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", root.path("/dev/spidev1.0").c_str());
    ::unlink(sa.sun_path);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    // The thread starts after bind and listen, so the socket is ready for clients when the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

ScriptedChip::~ScriptedChip()
{
    // The flag must be set before the join, or serve() would never end. The descriptor is closed
    // only after the join because serve() polls it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void ScriptedChip::push(const bytes& response)
{
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(response);
}

bytes ScriptedChip::frame(uint16_t sw, const bytes& data)
{
    // Layout: a zero byte, SW, data length (both high byte first), data, LRC. The LRC is the
    // complement of the XOR over everything between the first byte and itself: SW 0x9000 without
    // data gives 00 90 00 00 00 6F.
    bytes f(data.size() + 6);
    f[1] = static_cast<uint8_t>(sw >> 8);
    f[2] = static_cast<uint8_t>(sw);
    f[3] = static_cast<uint8_t>(data.size() >> 8);
    f[4] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 5);
    uint8_t x = 0;
    for (size_t i = 1; i + 1 < f.size(); ++i) x ^= f[i];
    f.back() = static_cast<uint8_t>(~x);
    return f;
}

std::vector<bytes> ScriptedChip::commands()
{
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

void ScriptedChip::serve()
{
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ even when no client connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t pkt[4 + 2048];
        ssize_t n = ::recv(c, pkt, sizeof pkt, 0);
        if (n > 4) {
            bytes reply;
            {
                // The lock covers only the log and the queue, so push() and commands() need not
                // wait for the send. An exhausted queue acts like an empty frame: the connection
                // closes without an answer.
                std::lock_guard<std::mutex> g(mu_);
                commands_.emplace_back(pkt + 4, pkt + n);
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            // The 4 bytes before the command are a transfer header; its last two give the number
            // of bytes the client wants back, and a longer reply is cut to that.
            size_t rx = static_cast<size_t>(pkt[2]) << 8 | pkt[3];
            if (reply.size() > rx) reply.resize(rx);
            if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
}

}  // namespace peer

namespace peer {

bytes sf_payload(uint8_t type, const bytes* iec, const bytes& items)
{
    // A null iec leaves out the length byte altogether, while an empty one writes a zero. The IEC
    // frame's length must fit in one byte. Type 0x50 with an 8-byte item and no IEC frame starts
    // 50 00 08.
    bytes p = {type};
    if (iec) {
        p.push_back(static_cast<uint8_t>(iec->size()));
        p.insert(p.end(), iec->begin(), iec->end());
    }
    p.push_back(static_cast<uint8_t>(items.size() >> 8));
    p.push_back(static_cast<uint8_t>(items.size()));
    p.insert(p.end(), items.begin(), items.end());
    return p;
}

bytes station_iv(const bytes& r)
{
    // r must be 8 bytes long to give the 16 that aes_cbc reads; a first byte of 0x01 puts 0xFE at
    // position 8.
    bytes iv = r;
    for (int i = 0; i < 8; ++i) iv.push_back(static_cast<uint8_t>(~r[i]));
    return iv;
}

bytes tool_iv(const bytes& tool_id, const bytes& r)
{
    // tool_id and r must together make 16 bytes, for the same reason.
    bytes iv = tool_id;
    iv.insert(iv.end(), r.begin(), r.end());
    return iv;
}

bytes sf_frame(uint8_t ide, uint8_t obj, const bytes& payload, const uint8_t* key, const bytes& iv)
{
    bytes body = payload;
    if (key) aes_cbc(key, iv.data(), payload, true, body);
    // The length counts the two bytes after the second 0xEB plus the body, after encryption. A
    // clear 3-byte payload gives l = 5 and a frame of l + 6 = 11 bytes.
    const size_t l = body.size() + 2;
    bytes f(6 + body.size());
    f[0] = 0xEB;
    f[1] = static_cast<uint8_t>(l >> 8);
    f[2] = static_cast<uint8_t>(l);
    f[3] = 0xEB;
    // Bit 0x08 marks an encrypted body. With ide 2, obj 1 and a key this is 0x4A.
    f[5] = static_cast<uint8_t>(ide | (key ? 0x08 : 0) | obj << 6);
    std::copy(body.begin(), body.end(), f.begin() + 6);
    uint8_t sum = 0;
    for (size_t i = 4; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f.push_back(sum);
    f.push_back(0xD7);
    return f;
}

SfRead sf_read(const bytes& in, const uint8_t* key, const bytes& iv)
{
    // ok stays false until the last step, so every early return reports failure. If only
    // decryption fails, flags, length and the still encrypted payload are already filled in.
    SfRead r;
    if (in.size() < 8 || in[0] != 0xEB || in[3] != 0xEB) return r;
    const size_t l = static_cast<size_t>(in[1] << 8 | in[2]);
    if (in.size() < l + 6 || in[l + 5] != 0xD7) return r;
    uint8_t sum = 0;
    for (size_t i = 4; i < l + 4; ++i) sum = static_cast<uint8_t>(sum + in[i]);
    if (sum != in[l + 4]) return r;
    r.flags = in[5];
    // The frame's own size, which may be less than in.size(): bytes after the 0xD7 are ignored.
    r.length = l + 6;
    r.payload.assign(in.begin() + 6, in.begin() + static_cast<long>(l + 4));
    if ((r.flags & 0x08) && key) {
        bytes plain;
        if (!aes_cbc(key, iv.data(), r.payload, false, plain)) return r;
        r.payload = plain;
    }
    r.ok = true;
    return r;
}

int sf_status(const SfRead& f)
{
    // The five bytes are the type, the item length 00 02 and the code, high byte first: 90 00 at
    // the end gives 0x9000.
    if (!f.ok || f.payload.size() != 5 || f.payload[1] != 0 || f.payload[2] != 2) return -1;
    return f.payload[3] << 8 | f.payload[4];
}

bytes time_item(int offset_s)
{
    std::time_t t = std::time(nullptr) + offset_s;
    struct tm lt {};
    localtime_r(&t, &lt);
    // tm_year counts from 1900, so 125 becomes 25 for 2025; tm_mon counts from zero.
    return {static_cast<uint8_t>(lt.tm_year % 100), static_cast<uint8_t>(lt.tm_mon + 1), static_cast<uint8_t>(lt.tm_mday),
            static_cast<uint8_t>(lt.tm_hour),       static_cast<uint8_t>(lt.tm_min),     static_cast<uint8_t>(lt.tm_sec)};
}

}  // namespace peer
