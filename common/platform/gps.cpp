// Client side of the GNSS service's local socket /tmp/dodtu.
#include "common/platform/gps.h"

#include "common/platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kGpsSocket = "/tmp/dodtu";

// Sends the whole message; a short send never loses the rest.
int send_all(int fd, const uint8_t* p, size_t len)
{
    while (len > 0) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE here instead of raising SIGPIPE in the
        // calling program.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Encodes before connecting, so bad arguments never open a socket. On success the open descriptor
// passes to the caller, who must close it.
int connect_and_send(int32_t type, const void* payload, int len)
{
    if (len < 0 || (len > 0 && !payload)) return -1;
    std::vector<uint8_t> msg(static_cast<size_t>(len) + 4);
    if (gps_client_msg_encode(type, payload, len, msg.data(), static_cast<int>(msg.size())) < 0) return -1;
    int fd = sw_noti_connect(kGpsSocket);
    if (fd < 0) return -1;
    if (send_all(fd, msg.data(), msg.size()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int gps_client_msg_encode(int32_t type, const void* payload, int len, uint8_t* out, int cap)
{
    // Comparing len with cap - 4 avoids the overflow that len + 4 could cause. A len of 8 fits a
    // cap of 12 and is refused at 11.
    if (!out || len < 0 || cap < 4 || len > cap - 4 || (len > 0 && !payload)) return -1;
    // Host byte order, as the service reads it.
    std::memcpy(out, &type, 4);
    if (len > 0) std::memcpy(out + 4, payload, static_cast<size_t>(len));
    return len + 4;
}

int sw_noti_connect(const char* path)
{
    if (!path || !path[0]) return -1;
    // Only absolute paths are mapped through router_path; a relative one is used as given.
    const std::string real = path[0] == '/' ? router_path(path) : std::string(path);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the memset above has already put
    // there.
    if (real.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, real.data(), real.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // close() may overwrite errno, so the error from connect is kept for the caller.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int gps_user_connect()
{
    return connect_and_send(GPS_MSG_POSITION_QUERY, nullptr, 0);
}

int sendggamsgtogps(const char* sentence, int length)
{
    if (!sentence || length < 0) return -1;
    return connect_and_send(GPS_MSG_GGA, sentence, length);
}

int gps_not_connect()
{
    // Should the path be a FIFO, O_NONBLOCK keeps the open from waiting for a writer.
    return ::open(router_path("/tmp/.gps_nmea").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}
