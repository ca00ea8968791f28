// RTCM forwarder: every valid RTCM3 frame of a serial chunk goes to the GNSS
// service's NTRIP source as one GPS_MSG_RTCM message.
#include "gnss/forward.h"
#include "common/platform/crc24q.h"

#include "common/platform/gps.h"
#include "common/platform/log.h"

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint8_t kRtcmPreamble = 0xD3;
constexpr int kRtcmMaxFrame = 1023 + 6;  // 10-bit payload length + header + CRC

// The service reads each message by its own length, so messages may follow
// each other on the stream; what matters is that none is cut short.
int send_all(int fd, const uint8_t* p, int len)
{
    while (len > 0) {
        const ssize_t n = ::send(fd, p, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        p += n;
        len -= static_cast<int>(n);
    }
    return 0;
}

}  // namespace

int dtu_forward_rtcm(const uint8_t* data, int len)
{
    const int fd = sw_noti_connect("/tmp/dodtu");
    if (fd < 0) {
        logmsg(3, "dtu gps connect err");
        return 0;
    }
    bool forwarded = false;
    std::array<uint8_t, 4 + kRtcmMaxFrame> msg;
    int i = 0;
    while (data && len - i >= 3) {
        if (data[i] != kRtcmPreamble) {
            ++i;
            continue;
        }
        const int payload = (data[i + 1] & 0x03) << 8 | data[i + 2];
        const int frame = payload + 6;
        // A false preamble whose length runs past the chunk is passed over
        // like one with a bad CRC, so a real frame behind it is still found.
        if (frame > len - i) {
            ++i;
            continue;
        }
        const uint8_t* c = data + i + payload + 3;
        const uint32_t want = static_cast<uint32_t>(c[0]) << 16 | c[1] << 8 | c[2];
        if (crc24q(data + i, payload + 3) != want) {
            ++i;
            continue;
        }
        const int n = gps_client_msg_encode(GPS_MSG_RTCM, data + i, frame, msg.data(), static_cast<int>(msg.size()));
        if (n < 0 || send_all(fd, msg.data(), n) != 0) {
            logmsg(3, "write error %d", errno);
            ::close(fd);
            return 0;
        }
        forwarded = true;
        i += frame;
    }
    ::close(fd);
    return forwarded ? 1 : 0;
}
