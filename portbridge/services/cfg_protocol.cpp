/*
 * Answers configuration frames found in serial data. cfg_rx_scan finds a frame, checks its FCS,
 * has cfg_build_reply make the answer, sends it and closes the gap in the chunk. cfg_build_reply
 * either walks the request's items or lists table rows; both ways the host's handlers write their
 * values straight into the reply buffer while reply_items keeps count of the space. Head, length
 * and FCS are written last, once the data size is known. Nothing is remembered between calls, so a
 * frame is recognised only when the chunk holds it whole.
 */
#include "services/cfg_protocol.h"

#include "common/platform/log.h"
#include "common/platform/log_gate.h"
#include "common/platform/rc.h"
#include "services/cfg_crc.h"
#include "services/cfg_list.h"
#include "services/svc_convert.h"

#include <array>
#include <cstring>

// 23 characters and the NUL fill the array exactly; a longer text needs a larger CFG_VERSION_LEN.
const char cfg_version_text[CFG_VERSION_LEN] = "Quorvel_CFG_STD_16.10.3";

namespace {

constexpr uint8_t kReqHead[4] = {0x55, 0xAA, 0x55, 0xAA};
constexpr uint8_t kRplHead[4] = {0xAA, 0x55, 0xAA, 0x55};
constexpr int kDataMax = CFG_REPLY_MAX - CFG_OVERHEAD;  // 1015 bytes of items or data
constexpr int kItemHead = 4;

bool dumping(const svc_host* host) { return host->dump && host->dump(); }

// The reply's item area; every append checks the room first, so a handler
// that wrote more than it was given can never push the reply past its buffer.
struct reply_items {
    uint8_t* base;   // first data byte of the reply
    int limit;       // bytes the data may take
    int used = 0;

    // Room for the value of one more item (negative: not even its head fits).
    int value_room() const { return limit - used - kItemHead; }
    uint8_t* value_at() { return base + used + kItemHead; }
    // The value is not copied: the handler has already written it at value_at(), and this puts tag
    // and length in front and moves on. A value that is not appended is simply overwritten by the
    // next one.
    bool append(uint16_t tag, int value_len)
    {
        if (value_len < 0 || value_len > value_room()) return false;
        put_be16(base + used, tag);
        put_be16(base + used + 2, static_cast<uint16_t>(value_len));
        used += kItemHead + value_len;
        return true;
    }
};

const tag_entry* find_row(const svc_host* host, uint16_t tag)
{
    for (int i = 0; i < host->cfg_rows; ++i)
        if (host->cfg_table[i].tag == tag) return &host->cfg_table[i];
    return nullptr;
}

// Items of a request, answered one by one (reads and writes).
void item_walk(const svc_host* host, const uint8_t* data, int n, int is_set, reply_items& r)
{
    int i = 0;
    // Fewer than 4 bytes left over cannot hold an item head and are ignored.
    while (i + kItemHead <= n) {
        uint16_t tag = get_be16(data + i);
        uint16_t len = get_be16(data + i + 2);
        logmsg(6, "TAG %04X (%d)", tag, len);
        const uint8_t* value = data + i + kItemHead;
        // Stepping on before the checks lets every continue below go to the next item.
        i += len + kItemHead;
        // Example: an item at offset 13 of 18 bytes that claims 9 value bytes gives 13 + 9 + 4 =
        // 26, past the end. The walk stops before its value is read, and earlier answers stay in
        // the reply.
        if (i > n) {
            logmsg(6, "TAG LENERR %d,%d", i, n);
            return;
        }
        const tag_entry* row = find_row(host, tag);
        if (!row) {
            logmsg(6, "TAG NONE");
            continue;
        }
        int room = r.value_room();
        // Without room for an answer the handler is not called, so a write is not carried out
        // either.
        if (room < 0) {
            logmsg(6, "TAG ERR");
            continue;
        }
        // out_len goes in as the room for the value and comes back as the length written.
        uint16_t out_len = static_cast<uint16_t>(room);
        int rc = row->handler(host, len, value, &out_len, r.value_at(), is_set);
        // A refused item gets no entry in the reply; its missing tag is the only sign.
        if (rc < 0 || !r.append(tag, out_len)) {
            logmsg(6, "TAG ERR");
            continue;
        }
    }
}

// Rows of a listing in table order until one no longer fits.
void listing(const svc_host* host, int skip_access, reply_items& r)
{
    for (int i = 0; i < host->cfg_rows; ++i) {
        const tag_entry& row = host->cfg_table[i];
        if (row.access == skip_access) continue;
        int room = r.value_room();
        // Example: after a 900-byte value 1015 - 904 - 4 = 107 bytes are left, so a nominal of 106
        // is listed and 107 would end the listing, even if later rows were shorter. The strict
        // comparison also keeps a byte free for the 0xFF default.
        if (room < 0 || row.nominal >= room) return;
        uint16_t out_len = static_cast<uint16_t>(room);
        // A listing reads through the same handlers with no request value, so they must accept a
        // null value of length 0.
        if (row.handler(host, 0, nullptr, &out_len, r.value_at(), 0) < 0 || out_len > room)
            cfg_tag_fill_default(&out_len, r.value_at());
        r.append(row.tag, out_len);
    }
}

}  // namespace

int cfg_build_reply(const svc_host* host, uint8_t cmd, const uint8_t* items, int n, uint8_t* out)
{
    // The buffer holds at most kDataMax bytes of data; a host may allow fewer.
    const int data_max = host->cfg_data_max > 0 && host->cfg_data_max < kDataMax ? host->cfg_data_max : kDataMax;
    // Data starts after 4 head bytes, the command and 2 length bytes.
    reply_items r{out + 7, data_max};
    uint8_t reply_cmd = cmd;
    bool version = false;
    switch (cmd) {
    case 0x01:
        reply_cmd = 0x81;
        item_walk(host, items, n, 1, r);
        break;
    case 0x18:
        item_walk(host, items, n, 1, r);
        break;
    case 0x15:
    case 0x16:
        item_walk(host, items, n, 0, r);
        break;
    case 0x02:
        reply_cmd = 0x82;
        version = true;
        // Keeps room for the version text: 7 + 991 + 24 + 2 is exactly 1024.
        r.limit = data_max - CFG_VERSION_LEN;
        listing(host, 0, r);
        break;
    case 0x51:
        // A host without status listings still answers, with empty data.
        if (host->status_listings) listing(host, 1, r);
        break;
    case 0x52:
        if (host->status_listings) listing(host, -1, r);
        break;
    case 0x03: {
        static constexpr uint8_t kIdent[5] = {0x31, 0, 0, 0, 0};
        std::memcpy(r.value_at(), kIdent, sizeof kIdent);
        r.append(0x812A, sizeof kIdent);
        break;
    }
    case 0x05:
    case 0x12:
        // This answer is one bare byte with no tag or length in front.
        out[7] = 0x01;
        r.used = 1;
        break;
    default:
        // An unknown command is echoed back with no data.
        break;
    }

    std::memcpy(out, kRplHead, 4);
    out[4] = reply_cmd;
    // The length counts the items only; a version text after them is not included, though the FCS
    // covers it.
    put_be16(out + 5, static_cast<uint16_t>(r.used));
    int end = 7 + r.used;
    if (version) {
        std::memcpy(out + end, cfg_version_text, CFG_VERSION_LEN);
        end += CFG_VERSION_LEN;
        logmsg(6, "ver_info len = %d", CFG_VERSION_LEN);
    }
    // The reply's FCS leaves the command byte out.
    uint16_t fcs = cfg_crc16(0xFFFF, out, 4);
    fcs = cfg_crc16(fcs, out + 5, static_cast<uint16_t>(end - 5));
    fcs = static_cast<uint16_t>(~fcs);
    // The FCS goes out low byte first, unlike the big-endian length and tags.
    out[end] = static_cast<uint8_t>(fcs);
    out[end + 1] = static_cast<uint8_t>(fcs >> 8);
    return end + 2;
}

int cfg_rx_scan(const svc_host* host, int fd, void* link, uint8_t* data, int len, int* answered)
{
    if (answered) *answered = 0;
    if (!data || len <= 0) return len < 0 ? 0 : len;
    int p = 0;
    int n = len;
    // The gate is asked once per chunk: transparent data skips every byte.
    const bool debug = log_enabled(7);
    while (p + CFG_OVERHEAD <= n) {
        if (std::memcmp(data + p, kReqHead, 4) != 0) {
            if (debug) {
                logmsg(7, "%s, %d head err\r\n", "CustOnUartRx", __LINE__);
                ++p;
                continue;
            }
            // Without the debug lines, skip straight to the next first byte.
            const void* at = std::memchr(data + p + 1, kReqHead[0], static_cast<size_t>(n - CFG_OVERHEAD - p));
            if (!at) break;
            p = static_cast<int>(static_cast<const uint8_t*>(at) - data);
            continue;
        }
        int dlen = get_be16(data + p + 5);
        int flen = dlen + CFG_OVERHEAD;
        // The frame is longer than what is left of the chunk. The scan ends here with the
        // remaining bytes kept, so a frame further on in this chunk is not looked for.
        if (flen > n - p) {
            logmsg(7, "%s, %d len err\r\n", "CustOnUartRx", __LINE__);
            return n;
        }
        if (dumping(host)) {
            logmsg(6, "CFG RCV (%d)", flen);
            DUMP_BUFFER(flen, data + p);
        }
        uint8_t cmd = data[p + 4];
        // A request's FCS covers the command byte too, from the head to the end of the data.
        uint16_t calc = static_cast<uint16_t>(~cfg_crc16(0xFFFF, data + p, static_cast<uint16_t>(dlen + 7)));
        uint16_t got = static_cast<uint16_t>(data[p + 7 + dlen] | (data[p + 8 + dlen] << 8));
        logmsg(7, "%s, %d CMD %02X (%d)\r\n", "CustOnUartRx", __LINE__, cmd, dlen);
        if (calc != got) {
            logmsg(6, "CRC Error, pkt %x calc %x", got, calc);
            // A frame with a wrong FCS stays in the data, and the scan resumes after its stated
            // length.
            p += flen;
            continue;
        }

        std::array<uint8_t, CFG_REPLY_MAX> reply;
        int rlen = cfg_build_reply(host, cmd, data + p + 7, dlen, reply.data());
        if (dumping(host)) {
            logmsg(6, "CFG RPLY (%d)", rlen);
            DUMP_BUFFER(rlen, reply.data());
        }
        if (host->serial_send) host->serial_send(fd, link, reply.data(), rlen);
        if (answered) ++*answered;
        // Asked for only after the reply was handed to the serial sink, so the tool gets its
        // answer first.
        if (cmd == 0x12) reboot_request("Serial Pro boot");

        if (host->keep_cfg_frames) {
            // A kept frame has to be stepped over, or it would be answered again and again.
            p += flen;
            continue;
        }
        // p stays put because the following bytes move down to it. Example: "abc", a 15-byte frame
        // and "xyz" make n = 21; with p = 3 the last 3 bytes move and n becomes 6.
        std::memmove(data + p, data + p + flen, static_cast<size_t>(n - p - flen));
        n -= flen;
    }
    return n;
}

int CustOnUartRx(const svc_host* host, int fd, void* link, uint8_t* data, int len)
{
    return cfg_rx_scan(host, fd, link, data, len, nullptr);
}
