/*
 * Turns calls into command frames for the crypto chip, sends them over SPI and hands back the
 * answer. An operation builds its frame and passes it through run to enc_chip_xfer, which fills in
 * the LRC, retries and counts failures; operations that return data then copy it from rsp + 5 on.
 * enc_chip holds the failure count and the dump switch for the process, while a file lock keeps
 * other processes off the chip during a command. enc_chip_init resets the chip and writes its
 * identity to /tmp/gm; enc_cer_tool reloads certificates from /etc/cer.
 */
#include "cryptgate/chip.h"

#include "common/platform/board.h"
#include "common/platform/kmod.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/settings.h"
#include "common/platform/atomic_file.h"
#include "common/platform/spi.h"
#include "cryptgate/chip_frame.h"
#include "cryptgate/dump.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enc_chip_state enc_chip = {0, 0};

namespace {

constexpr uint16_t kPostCommandDelayUs = 2000;
constexpr int kAttempts = 5;
// Counts whole commands, not attempts: six failed commands in a row with five attempts each make
// 30 failed attempts before the reset.
constexpr int kFailuresBeforeReset = 6;

// Tool processes and the daemon share the chip: one advisory lock around
// each command keeps a "cerrec" run from cutting into a running handshake.
class ChipLock {
public:
    // flock ties the lock to this open file, so a second ChipLock in the same process waits too;
    // taking one while the same thread holds another would never return.
    ChipLock()
    {
        fd_ = ::open(router_path("/tmp/.enc_chip.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~ChipLock()
    {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }
    ChipLock(const ChipLock&) = delete;
    ChipLock& operator=(const ChipLock&) = delete;

private:
    int fd_ = -1;
};

// The transfer count, -1 after a transport failure (worth another attempt)
// or -2 when the chip answered with a refusal.
int xfer_attempt(int attempt, const uint8_t* cmd, int cmd_len, uint8_t* rsp, int rsp_size)
{
    int fd = spi_open(ENC_CHIP_DEVICE);
    if (fd < 0) {
        logmsg(3, "%d: spi open err", __LINE__);
        return -1;
    }
    int count = spi_message(fd, cmd, cmd_len, rsp, rsp_size, ENC_CHIP_SPEED_HZ, kPostCommandDelayUs);
    spi_close(fd);
    if (enc_chip.dump) {
        logmsg(6, "HWRX%d", attempt);
        // The count includes the command bytes, so only the rest is response.
        if (count > cmd_len) DUMP_BUFFER(count - cmd_len, rsp);
    }
    switch (enc_chip_rsp_verdict(count, cmd_len, rsp, rsp_size)) {
    case ENC_CHIP_RSP_OK:
        return count;
    case ENC_CHIP_RSP_IOCTL:
        logmsg(3, "%d: spi ioctl err", __LINE__);
        break;
    case ENC_CHIP_RSP_LEN:
        logmsg(3, "%d: len err %d-%d", __LINE__, count, rsp_size);
        break;
    case ENC_CHIP_RSP_LRC:
        logmsg(3, "%d: lrc chk err %d-%d", __LINE__, count, cmd_len);
        break;
    case ENC_CHIP_RSP_SW:
        enc_chip_sw_log(rsp[1], rsp[2]);
        return -2;
    }
    return -1;
}

// Sends a built command; on success *le holds the response's Le.
int run(uint8_t* cmd, int cmd_len, uint8_t* rsp, int rsp_size, int* le = nullptr)
{
    if (cmd_len < 0) return -1;  // more than 1024 data bytes: never sent
    if (enc_chip_xfer(cmd, cmd_len, rsp, rsp_size) < 0) return -1;
    if (le) *le = enc_chip_rsp_le(rsp);
    return 0;
}

// Copies the response data when Le < room (or <= room with or_equal).
int take_data(const uint8_t* rsp, int le, uint8_t* out, int* room, bool or_equal = false)
{
    if (!(le < *room || (or_equal && le == *room))) {
        logmsg(3, "%d: %d > %d", __LINE__, le, *room);
        return -1;
    }
    std::memcpy(out, rsp + 5, static_cast<size_t>(le));
    *room = le;
    return 0;
}

// Encryption and decryption differ only in ins; prm.tool picks the parameter block together with
// P1 and P2. The result passes through rsp, so out and *room stay as they were on failure.
int cipher(uint8_t ins, const enc_cipher_params& prm, const uint8_t* in, int n, uint8_t* out, int* room)
{
    uint8_t params[32];
    int plen = 0;
    if (prm.tool) {
        std::memcpy(params, prm.tool_id, 8);
        std::memcpy(params + 8, prm.r, 8);
        std::memcpy(params + 16, prm.r, 8);
        // The inverted copy of r: 0x5A becomes 0xA5. ~ works on int, so the cast cuts the result
        // back to a byte.
        for (int i = 0; i < 8; ++i) params[24 + i] = static_cast<uint8_t>(~prm.r[i]);
        plen = 32;
    } else {
        std::memcpy(params, prm.r, 8);
        for (int i = 0; i < 8; ++i) params[8 + i] = static_cast<uint8_t>(~prm.r[i]);
        plen = 16;
    }
    // Must come before the cast to size_t, which would turn -1 into a huge length.
    if (n < 0) return -1;
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[1030];
    int len = enc_chip_cmd_build(cmd, 0x80, ins, prm.tool ? 0x62 : 0x60, prm.tool ? 0x02 : 0x01,
                                 {params, static_cast<size_t>(plen)}, {in, static_cast<size_t>(n)});
    int le = 0;
    if (run(cmd, len, rsp, sizeof rsp, &le) != 0) return -1;
    return take_data(rsp, le, out, room);
}

int simple(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, int n, int rsp_size)
{
    if (n < 0) return -1;
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[1030];
    int len = enc_chip_cmd_build(cmd, cla, ins, p1, p2, {data, static_cast<size_t>(n)});
    return run(cmd, len, rsp, rsp_size);
}

// Readers of /tmp/gm never see a half-written file.
bool write_file(const char* path, const uint8_t* data, int n)
{
    return atomic_write_file(router_path(path), {reinterpret_cast<const char*>(data), static_cast<size_t>(n)}, 0644,
                             false) == 0;
}

}  // namespace

// Blocks for four seconds, two with the line at 0 and two after it returns to 1. It takes no
// ChipLock, so enc_chip_xfer can call it with the lock held.
void enc_chip_reset()
{
    io_set(ENC_CHIP_RESET_LINE, 0);
    router_sleep_ms(2000);
    io_set(ENC_CHIP_RESET_LINE, 1);
    router_sleep_ms(2000);
}

void enc_chip_sw_log(uint8_t sw1, uint8_t sw2)
{
    logmsg(3, "%d: chip err sw1/sw2: %02X %02X", __LINE__, sw1, sw2);
}

// Holds the lock over all attempts, the pauses between them and a reset, so other processes wait
// until the command is settled. Even a refusal by the chip sets the failure count to 0.
int enc_chip_xfer(uint8_t* cmd, int cmd_len, uint8_t* rsp, int rsp_size)
{
    ChipLock lock;
    if (enc_chip.dump) {
        logmsg(6, "HWTX");
        enc_dump_chip_cmd(cmd, cmd_len);
    }
    // When the length from enc_chip_lrc_set disagrees with cmd_len, nothing is sent and the
    // failure count stays as it is.
    if (enc_chip_lrc_set(cmd) != cmd_len) {
        logmsg(3, "%d: lrc set err", __LINE__);
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) router_sleep_ms(1000);
        int count = xfer_attempt(attempt, cmd, cmd_len, rsp, rsp_size);
        if (count > 0) {
            enc_chip.failures = 0;
            return count;
        }
        // A status word is the chip's answer (a wrong signature, ciphertext
        // that does not decrypt): asking again gives the same answer, and a
        // chip that answers needs no reset.  Only the transport is retried.
        if (count == -2) {
            enc_chip.failures = 0;
            return -1;
        }
    }
    // The command that triggers the reset still returns -1; repeating it is up to the caller.
    if (++enc_chip.failures >= kFailuresBeforeReset) {
        enc_chip.failures = 0;
        logmsg(3, "%d: enc chip fail reset", __LINE__);
        enc_chip_reset();
    }
    return -1;
}

int enc_chip_import_own_cert(const uint8_t* data, int n) { return simple(0x80, 0x24, 0, 0, data, n, 1030); }

int enc_chip_import_slot_cert(int slot, const uint8_t* data, int n)
{
    return simple(0x80, 0x22, static_cast<uint8_t>(slot), 0, data, n, 1030);
}

// Slot 6 is the chip's own certificate and has a separate command; slots 0 to 5 go out in P1.
// Other slots are refused before a frame is built.
int enc_chip_import_cert(int slot, const uint8_t* data, int n)
{
    if (slot == 6) return enc_chip_import_own_cert(data, n);
    if (slot >= 0 && slot <= 5) return enc_chip_import_slot_cert(slot, data, n);
    return -1;
}

// P1 selects the object: 1 the certificate, 0 the public key. Le must stay below *room, so the
// buffer needs at least one spare byte.
int enc_chip_export(int p1, uint8_t* out, int* room)
{
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[1030];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x80, 0x30, static_cast<uint8_t>(p1), 0), rsp, sizeof rsp, &le) != 0)
        return -1;
    return take_data(rsp, le, out, room);
}

int enc_chip_export_cert(uint8_t* out, int* room) { return enc_chip_export(1, out, room); }
int enc_chip_export_pubkey(uint8_t* out, int* room) { return enc_chip_export(0, out, room); }

int enc_chip_random(uint8_t out[8])
{
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[16];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x00, 0x84, 0x00, 0x08), rsp, sizeof rsp, &le) != 0 || le < 8) return -1;
    std::memcpy(out, rsp + 5, 8);
    return 0;
}

int enc_chip_number(uint8_t out[8])
{
    static const uint8_t count[2] = {0x00, 0x08};
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[16];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x00, 0xB0, 0x99, 0x05, count), rsp, sizeof rsp, &le) != 0 || le < 8)
        return -1;
    std::memcpy(out, rsp + 5, 8);
    return 0;
}

int enc_chip_key_version(uint8_t* out)
{
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[8];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x80, 0x1A, 0, 0), rsp, sizeof rsp, &le) != 0 || le < 1) return -1;
    *out = rsp[5];
    return 0;
}

int enc_chip_sign(const uint8_t* data, int n, uint8_t* out, int* room)
{
    if (n < 0) return -1;
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[78];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x80, 0x0A, 0x00, 0x80, {data, static_cast<size_t>(n)}), rsp, sizeof rsp,
            &le) != 0)
        return -1;
    return take_data(rsp, le, out, room, true);
}

// The answer carries r2 and then the signature, 8 + 64 = 72 bytes, at rsp + 5 and rsp + 13. A
// shorter one fails before either output is written.
int enc_chip_sta_auth(const uint8_t r1[8], uint8_t r2[8], uint8_t sig[64])
{
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[78];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x80, 0x16, 0x00, 0x80, {r1, 8}), rsp, sizeof rsp, &le) != 0 || le < 72)
        return -1;
    std::memcpy(r2, rsp + 5, 8);
    std::memcpy(sig, rsp + 13, 64);
    return 0;
}

int enc_chip_sta_verify(uint8_t key, const uint8_t sig[64]) { return simple(0x80, 0x18, 0x00, key, sig, 64, 6); }

int enc_chip_encrypt(const enc_cipher_params& prm, const uint8_t* in, int n, uint8_t* out, int* room)
{
    return cipher(0x26, prm, in, n, out, room);
}

int enc_chip_decrypt(const enc_cipher_params& prm, const uint8_t* in, int n, uint8_t* out, int* room)
{
    return cipher(0x2C, prm, in, n, out, room);
}

// Both parts go into one frame, so the caller need not join them. A result of -1 covers a refusal
// as well as a transport failure.
int enc_chip_verify(uint8_t key, const uint8_t* part1, int n1, const uint8_t* part2, int n2)
{
    if (n1 < 0 || n2 < 0) return -1;
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[6];
    int len = enc_chip_cmd_build(cmd, 0x80, 0x08, 0x00, key, {part1, static_cast<size_t>(n1)},
                                 {part2, static_cast<size_t>(n2)});
    return run(cmd, len, rsp, sizeof rsp);
}

int enc_chip_tool_key(const uint8_t* data, int n) { return simple(0x80, 0x1C, 0x02, 0x00, data, n, 6); }

int enc_chip_key_update(int p1, uint8_t key, const uint8_t data[245])
{
    // The key update travels in a frame of exactly 253 bytes.
    uint8_t cmd[253];
    uint8_t rsp[6];
    // 7 head bytes + 245 data bytes + 1 LRC byte = 253. cmd[252] is left for enc_chip_xfer, which
    // fills in the LRC.
    cmd[0] = 0x55;
    cmd[1] = 0x80;
    cmd[2] = 0x1C;
    cmd[3] = static_cast<uint8_t>(p1);
    cmd[4] = key;
    cmd[5] = 0;
    cmd[6] = 245;
    std::memcpy(cmd + 7, data, 245);
    return run(cmd, sizeof cmd, rsp, sizeof rsp);
}

// Reads in two steps: two bytes at offset 0 give the length, high byte first, then that many bytes
// are read from offset 2. Length bytes 02 10 mean 528, and the same two bytes serve as the count
// in the second command.
int enc_chip_read_file_cert(uint8_t* out, int* room)
{
    static const uint8_t two[2] = {0x00, 0x02};
    uint8_t cmd[ENC_CHIP_CMD_MAX];
    uint8_t rsp[1030];
    int le = 0;
    if (run(cmd, enc_chip_cmd_build(cmd, 0x00, 0xB0, 0x81, 0x00, two), rsp, sizeof rsp, &le) != 0) return -1;
    if (le >= 3) {
        logmsg(3, "%d: len err", __LINE__);
        return -1;
    }
    if (le < 2) {
        logmsg(3, "%d: len err", __LINE__);  // no length field at all
        return -1;
    }
    const uint8_t count[2] = {rsp[5], rsp[6]};
    const int length = (count[0] << 8) | count[1];
    if (length >= 1015) {
        logmsg(3, "%d: rxlen err", __LINE__);
        return -1;
    }
    if (run(cmd, enc_chip_cmd_build(cmd, 0x00, 0xB0, 0x81, 0x02, count), rsp, sizeof rsp, &le) != 0) return -1;
    if (le >= *room) {
        logmsg(3, "%d: cerlen err", __LINE__);
        return -1;
    }
    std::memcpy(out, rsp + 5, static_cast<size_t>(le));
    *room = le;
    return 0;
}

int enc_chip_tool_verify_sign(const uint8_t* sig, int n)
{
    if (n != 64) return -1;
    return simple(0x80, 0x20, 0, 0, sig, n, 6);
}

int enc_chip_tool_verify_cert(const uint8_t* cert, int n) { return simple(0x80, 0x1E, 0, 0, cert, n, 6); }

// The dump switch is read before the first command so that this one is logged too. The first
// failure ends the start-up, and files already written stay in /tmp/gm.
int enc_chip_init()
{
    enc_chip.dump = nvram_int("enc_chippkt");
    enc_chip_reset();
    ::mkdir(router_path("/tmp/gm").c_str(), 0775);

    uint8_t v[8];
    if (enc_chip_number(v) != 0) return -1;
    if (!write_file("/tmp/gm/chipver", v, 8)) {
        logmsg(3, "%d: chipver file err", __LINE__);
        return -1;
    }
    logmsg(6, "Chip V: %02x %02x %02x %02x %02x %02x %02x %02x", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);

    uint8_t kv = 0;
    if (enc_chip_key_version(&kv) != 0) return -1;
    if (!write_file("/tmp/gm/keyver", &kv, 1)) {
        logmsg(3, "%d: keyver file err", __LINE__);
        return -1;
    }
    logmsg(6, "Key V: %02x", kv);

    static uint8_t cert[2048];
    int room = sizeof cert;
    if (enc_chip_export_cert(cert, &room) != 0) return -1;
    if (!write_file("/tmp/gm/stacer.der", cert, room)) {
        logmsg(3, "%d: stacer file err", __LINE__);
        return -1;
    }
    // The export left the first certificate's length in room; without this the second read would
    // be limited to that size.
    room = sizeof cert;
    if (enc_chip_read_file_cert(cert, &room) != 0) return -1;
    if (!write_file("/tmp/gm/statstcer.der", cert, room)) {
        logmsg(3, "%d: stacer file err", __LINE__);
        return -1;
    }
    return 0;
}

// Imports the certificate stored in the chip's file as its own; after the read, room holds the
// length to import.
int enc_cer_writeback()
{
    uint8_t cert[1024];
    int room = sizeof cert;
    if (enc_chip_read_file_cert(cert, &room) != 0) return -1;
    return enc_chip_import_own_cert(cert, room);
}

namespace {
// The index is the slot given to enc_chip_import_cert: ca.der goes to 0, gw.der to 5. Reordering
// the list would change which slot each file loads.
const char* const enc_cer_files[6] = {"/etc/cer/ca.der",   "/etc/cer/mst1.der", "/etc/cer/mst2.der",
                                      "/etc/cer/mst3.der", "/etc/cer/mst4.der", "/etc/cer/gw.der"};
}

void enc_cer_tool(int argc, char** argv)
{
    insmod("spidev");
    insmod("spi_bitbang");
    insmod("spi_gpio");
    enc_chip.dump = nvram_int("enc_chippkt");
    if (argc < 1 || argv[0] == nullptr) return;
    const std::string word = argv[0];
    if (word == "cerrec") {
        static uint8_t buf[2048];
        for (int slot = 0; slot < 6; ++slot) {
            FILE* f = std::fopen(router_path(enc_cer_files[slot]).c_str(), "rb");
            if (!f) continue;
            size_t n = std::fread(buf, 1, sizeof buf, f);
            std::fclose(f);
            if (n == 0) continue;
            logmsg(5, "rec auth ca");
            // A failed import is logged and the next slot still gets its turn. A file of more than
            // 1024 bytes also ends here, refused by run.
            if (enc_chip_import_cert(slot, buf, static_cast<int>(n)) != 0) logmsg(5, "upd err");
        }
        // The list above has no file for slot 6; the own certificate comes from the chip's file
        // instead. The closing message reports this step alone.
        if (enc_cer_writeback() != 0)
            logmsg(5, "cersta writeback err");
        else
            logmsg(6, "cerrec successfully!");
    } else if (word == "init") {
        enc_chip_init();
    }
}
