// Test peers of the gateway: the chip emulator as a process under a
// private root, and a scripted chip that answers with prepared frames.
#pragma once
#include "cryptgate/tests/peer_crypto.h"
#include "tests/support/harness.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer {

// The emulator on root's /dev/spidev1.0, its state in root's /var/chip.
class ChipEmu {
public:
    explicit ChipEmu(rtest::PrivateRoot& root);
    ~ChipEmu();
    bool start();
    // Fault injection ("lrc 2", "sw 5 6A82", "fail 1", "clear").
    bool control(const std::string& text);
    std::string state_dir() const;
    // Command frames received so far, each in hex ("55 00 84 00 08 00 00 73").
    std::vector<std::string> commands() const;
    void clear_commands();
    // Keys the emulator made: the station and tool data keys, the chip key.
    bytes sta_key() const;
    bytes tool_key() const;
    evp_pkey_st_ptr chip_key() const;

private:
    rtest::PrivateRoot& root_;
    std::unique_ptr<rtest::Program> prog_;
};

// A chip that answers each transfer with the next prepared frame (an empty
// frame: the transfer fails) and records the commands it got.
class ScriptedChip {
public:
    explicit ScriptedChip(rtest::PrivateRoot& root);
    ~ScriptedChip();
    void push(const bytes& response);
    // A well-formed response frame: SW, data and a correct LRC.
    static bytes frame(uint16_t sw, const bytes& data);
    std::vector<bytes> commands();

private:
    void serve();
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::deque<bytes> replies_;
    std::vector<bytes> commands_;
    std::thread thread_;
};

std::string hex(const bytes& b);
bytes unhex(const std::string& s);

}  // namespace peer

namespace peer {

// Secure frames as a master station or tool builds and reads them.
// payload: T, [n, IEC frame], m(2), items.
bytes sf_payload(uint8_t type, const bytes* iec, const bytes& items);
// The IV of a station session: r and its complement; of a tool session:
// tool ID and r.
bytes station_iv(const bytes& r);
bytes tool_iv(const bytes& tool_id, const bytes& r);
// flags = IDE | OBJ << 6; encrypted under key/iv when key is given.
bytes sf_frame(uint8_t ide, uint8_t obj, const bytes& payload, const uint8_t* key = nullptr, const bytes& iv = {});
struct SfRead {
    bool ok = false;
    uint8_t flags = 0;
    bytes payload;  // deciphered when ENC is set and a key is given
    size_t length = 0;
};
SfRead sf_read(const bytes& in, const uint8_t* key = nullptr, const bytes& iv = {});
// A status frame's code (type 0x1F etc. with one 2-byte item); -1 if none.
int sf_status(const SfRead& f);
// Local time now + offset as the six time bytes.
bytes time_item(int offset_s = 0);

}  // namespace peer
