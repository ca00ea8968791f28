// Frames of the '{'-framed registration protocols (ZRUDP and HP).
#include "protocols/zrudp_frame.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/platform/log.h"
#include "protocols/proto_common.h"

namespace {

// Builds outgoing frames in a buffer the caller provides and checks the id of incoming ones. The
// shared header fills bytes 0 to 14, and each builder then adds its own body and closing mark. No
// builder checks the size of out, so callers must bound n first.
void put_header(const dtu_link* link, uint8_t type, int length, uint8_t* out)
{
    out[0] = ZRF_MARK;
    out[1] = type;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    proto_put_text(out + ZRF_ID_OFF, link->devid, sizeof link->devid, ZRF_ID_LEN);
}

}  // namespace

void zrf_build_reg(const dtu_link* link, bool with_port, uint8_t* out)
{
    put_header(link, ZRF_REG, ZRF_REG_LEN, out);
    uint32_t addr = ntohl(link->local.sin_addr.s_addr);
    out[15] = static_cast<uint8_t>(addr >> 24);
    out[16] = static_cast<uint8_t>(addr >> 16);
    out[17] = static_cast<uint8_t>(addr >> 8);
    out[18] = static_cast<uint8_t>(addr);
    uint16_t port = with_port ? ntohs(link->local.sin_port) : 0;
    out[19] = static_cast<uint8_t>(port >> 8);
    out[20] = static_cast<uint8_t>(port);
    out[21] = ZRF_MARK;
}

int zrf_build_udp_data(const dtu_link* link, const uint8_t* data, int n, uint8_t* out)
{
    // The length field stays 16 whatever n is, so it gives the offset of the data.
    put_header(link, ZRF_DATA, ZRF_HEAD, out);
    out[15] = ZRF_MARK;
    if (n > 0) std::memcpy(out + ZRF_HEAD, data, static_cast<size_t>(n));
    return ZRF_HEAD + n;
}

int zrf_build_tcp_data(const dtu_link* link, const uint8_t* data, int n, uint8_t* out)
{
    // With n = 2 the field is 18, the data fill bytes 15 and 16, and the mark is byte 17.
    put_header(link, ZRF_DATA, n + ZRF_HEAD, out);
    if (n > 0) std::memcpy(out + 15, data, static_cast<size_t>(n));
    out[15 + n] = ZRF_MARK;
    return ZRF_HEAD + n;
}

bool zrf_id_matches(const dtu_link* link, const uint8_t* frame)
{
    const uint8_t* id = frame + ZRF_ID_OFF;
    for (size_t i = 0; i < ZRF_ID_LEN; ++i) {
        unsigned char want = i < sizeof link->devid ? static_cast<unsigned char>(link->devid[i]) : 0;
        if (want != id[i]) {
            proto_id_text got = proto_printable_id(id, ZRF_ID_LEN, 10);
            logmsg(3, "(%d)Wrong id want %.31s but %s\r\n", link->link_no, link->devid, got.text);
            return false;
        }
        // Both texts ended together here, so bytes after the NUL are not compared.
        if (want == 0) break;
    }
    return true;
}
