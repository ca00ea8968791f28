// cryptgate: how long a signed, encrypted station command takes from the
// station's send to the terminal's read, in one run, first alone, then
// while an anonymous client sends frames of random ciphertext (24 bytes,
// three a second by default).  The chip is the test emulator, with its real
// pauses (no time scale): a stranger that could make the gateway retry or
// reset the chip would show here as seconds.  Also reports what the chip
// was asked to decrypt and whether it was reset.
//
//   build/bench/cryptgate_bench [commands per phase] [garbage frames per second]
#include "common/platform/log.h"
#include "cryptgate/chip.h"
#include "cryptgate/tests/peers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
using peer::bytes;

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const bytes kCommand = {0x68, 0x0E, 0x02, 0x00, 0x04, 0x00, 45, 0x01, 0x06, 0x00, 0x01, 0x00, 0x01, 0x60, 0x00, 0x00};

peer::SfRead read_frame(rtest::Conn& c)
{
    bytes head, rest;
    if (!c.read_exact(head, 3, 10000)) return {};
    if (!c.read_exact(rest, static_cast<size_t>((head[1] << 8 | head[2]) + 3), 10000)) return {};
    return peer::sf_read(cat(head, rest));
}

bytes garbage_frame()
{
    bytes f = {0xEB, 0x00, 0x12, 0xEB, 0x00, 0x09};
    f = cat(f, peer::random_bytes(16));
    uint8_t sum = 0;
    for (size_t i = 4; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    return cat(f, {sum, 0xD7});
}

void report(const char* what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    std::printf("%-34s n=%zu  median %.2f ms  p99 %.2f ms  max %.2f ms\n", what, v.size(), at(0.5), at(0.99), v.back());
}

}  // namespace

int main(int argc, char** argv)
{
    const int commands = argc > 1 ? std::atoi(argv[1]) : 300;
    const int per_second = argc > 2 ? std::atoi(argv[2]) : 3;
    rtest::PrivateRoot root;
    root.enter();
    peer::ChipEmu emu(root);
    if (!emu.start()) {
        std::fprintf(stderr, "chip emulator did not start\n");
        return 1;
    }
    auto mst = peer::ec_generate();
    bytes cert = peer::make_cert(mst, "master 1", mst, "master 1");
    if (enc_chip_import_cert(1, cert.data(), static_cast<int>(cert.size())) != 0) return 1;
    rtest::TcpListener terminal;
    const int up = rtest::free_tcp_port();
    for (auto [k, v] : std::vector<std::pair<const char*, std::string>>{
             {"syslog_pri_ur", "4"}, {"enc_mode", "1"}, {"enc_checktime", "1"}, {"enc_checkradom", "1"},
             {"encup_mode", "2"}, {"encup_listen", std::to_string(up)}, {"encdw_mode", "4"},
             {"encdw_link", "127.0.0.1," + std::to_string(terminal.port()) + ";"}})
        root.nvram_set(k, v);
    rtest::Program gw(root, CRYPTGATE_PATH);
    if (!gw.start()) return 1;
    rtest::Conn term = terminal.accept(30000);
    rtest::Conn sta;
    for (int i = 0; i < 300 && !sta.valid(); ++i) sta = rtest::tcp_connect(up, 100);
    if (!term.valid() || !sta.valid()) {
        std::fprintf(stderr, "gateway not up\n");
        return 1;
    }
    // Handshake 0x50/0x52.
    const bytes r1 = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    sta.send(peer::sf_frame(1, 0, peer::sf_payload(0x50, nullptr, r1)));
    auto a = read_frame(sta);
    if (!a.ok || a.payload[0] != 0x51) return 1;
    const bytes r2(a.payload.begin() + 3, a.payload.begin() + 11);
    sta.send(peer::sf_frame(1, 0, peer::sf_payload(0x52, nullptr, cat(peer::sign_rs(mst, cat(r2, r1)), {1}))));
    auto ok = read_frame(sta);
    if (peer::sf_status(ok) != 0x9000) return 1;
    const bytes key = emu.sta_key();
    auto command = [&] {
        bytes signed_part = cat(peer::time_item(), r1);
        bytes items = cat(cat(signed_part, peer::sign_rs(mst, cat(kCommand, signed_part))), {1});
        return peer::sf_frame(1, 0, peer::sf_payload(7, &kCommand, items), key.data(), peer::station_iv(r1));
    };
    auto phase = [&](const char* name) {
        std::vector<double> ms;
        for (int i = 0; i < commands; ++i) {
            const bytes f = command();  // signing is the station's time, not the gateway's
            const auto t0 = clk::now();
            sta.send(f);
            bytes got;
            if (!term.read_exact(got, kCommand.size(), 30000) || got != kCommand) {
                std::fprintf(stderr, "%s: command %d lost\n", name, i);
                break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        report(name, ms);
    };
    emu.clear_commands();
    phase("station -> terminal, alone");
    // The stranger: connects, sends its frames, reads whatever it is sent.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, answers{0};
    std::thread stranger([&] {
        rtest::Conn c = rtest::tcp_connect(up, 5000);
        const auto gap = std::chrono::microseconds(1000000 / std::max(1, per_second));
        auto next = clk::now();
        while (!stop) {
            if (clk::now() >= next) {
                c.send(garbage_frame());
                ++sent;
                next += gap;
            }
            if (!c.read_some(20).empty()) ++answers;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    phase("station -> terminal, with stranger");
    stop = true;
    stranger.join();
    size_t decrypts = 0;
    for (const auto& c : emu.commands()) decrypts += c.substr(0, 8) == "55 80 2C";
    const auto cmds = root.commands();
    std::printf("stranger frames %d (%d per s), answers read %d; chip decrypts %zu for %d commands; chip resets after start-up %ld\n",
                sent.load(), per_second, answers.load(), decrypts, 2 * commands,
                static_cast<long>(std::count(cmds.begin(), cmds.end(), "io_set 25 0")) - 1);
    gw.stop();
    root.kill_all();
    return 0;
}
