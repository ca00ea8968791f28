/*
 * Carries out command/response exchanges over spidev or, under a private root, over a local packet
 * socket. spi_open and spi_message each ask router_private_root() which way to go, so that answer
 * must stay the same while a descriptor is in use. Both ways count the reply through
 * spi_response_length.
 */
#include "common/platform/spi.h"

#include "common/platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// Bytes 01 02 at positions 3 and 4 give 258, plus 6 is 264: a 300-byte buffer yields 264, a
// 64-byte one 64. Below 5 bytes the length field cannot be read.
int spi_response_length(const uint8_t* rx, int rx_size)
{
    if (rx_size < 5) return rx_size;
    const int le = (rx[3] << 8) | rx[4];
    return le + 6 < rx_size ? le + 6 : rx_size;
}

int spi_open(const char* device)
{
    if (!router_private_root()) return ::open(device, O_RDWR | O_CLOEXEC);
    const std::string path = router_path(device);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path of exactly this size is refused too, since the copy below includes the terminating
    // null.
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // close may overwrite errno, and the caller needs the reason connect failed.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void spi_close(int fd)
{
    if (fd >= 0) ::close(fd);
}

int spi_message(int fd, const uint8_t* tx, int tx_len, uint8_t* rx, int rx_size, uint32_t speed_hz,
                uint16_t delay_us)
{
    if (fd < 0 || tx_len <= 0 || rx_size <= 0) return -1;
    if (!router_private_root()) {
        spi_ioc_transfer xfer[2];
        std::memset(xfer, 0, sizeof xfer);
        xfer[0].tx_buf = reinterpret_cast<uintptr_t>(tx);
        xfer[0].len = static_cast<uint32_t>(tx_len);
        xfer[0].speed_hz = speed_hz;
        xfer[0].bits_per_word = 8;
        xfer[0].delay_usecs = delay_us;
        xfer[0].cs_change = 0;
        xfer[1].rx_buf = reinterpret_cast<uintptr_t>(rx);
        xfer[1].len = static_cast<uint32_t>(rx_size);
        xfer[1].speed_hz = speed_hz;
        xfer[1].bits_per_word = 8;
        int n = ::ioctl(fd, SPI_IOC_MESSAGE(2), xfer);
        // The ioctl counts the whole response buffer as transferred, so a positive result says
        // nothing about the frame's real length.
        if (n <= 0) return n;
        return tx_len + spi_response_length(rx, rx_size);
    }
    // The size goes first, high byte first: 300 is sent as 00 00 01 2C.
    std::vector<uint8_t> pkt(4 + static_cast<size_t>(tx_len));
    pkt[0] = static_cast<uint8_t>(rx_size >> 24);
    pkt[1] = static_cast<uint8_t>(rx_size >> 16);
    pkt[2] = static_cast<uint8_t>(rx_size >> 8);
    pkt[3] = static_cast<uint8_t>(rx_size);
    std::memcpy(pkt.data() + 4, tx, static_cast<size_t>(tx_len));
    if (::send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pkt.size())) return -1;
    // A packet may be shorter than the buffer; the bytes past it then read as zero instead of old
    // contents.
    std::memset(rx, 0, static_cast<size_t>(rx_size));
    ssize_t n;
    do {
        n = ::recv(fd, rx, static_cast<size_t>(rx_size), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    // Passes the bytes received, not rx_size: after an 8-byte command, a 3-byte packet counts as
    // 11.
    return tx_len + spi_response_length(rx, static_cast<int>(n));
}
