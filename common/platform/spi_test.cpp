/*
 * Checks the frame length rule on fixed buffers, then runs a full exchange in which a thread plays
 * the device behind a local packet socket. The thread records the packet it receives and answers
 * with one frame, so both directions can be compared byte for byte.
 */
#include "common/platform/spi.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(Spi, ResponseLengthComesFromTheFramesOwnLengthField)
{
    const struct {
        std::vector<uint8_t> rx;
        int want;
    } cases[] = {
        {{0, 0x90, 0, 0, 2, 1, 2, 0xFF, 0, 0}, 8},  // Le 2: 2 + 6
        {{0, 0x90, 0, 0, 9, 1, 2, 0xFF}, 8},        // announces more than the buffer: the buffer
        {{0, 0x90, 0}, 3},                          // shorter than a head
    };
    for (const auto& c : cases)
        EXPECT_EQ(spi_response_length(c.rx.data(), static_cast<int>(c.rx.size())), c.want);
}

// Under a private root the device is a local packet socket.
TEST(Spi, PrivateRootExchangesOnePacketEachWay)
{
    rtest::PrivateRoot root;
    root.enter();
    int ls = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", root.path("/dev/spidev1.0").c_str());
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening starts before the thread does, so spi_open can connect even if accept has not been
    // reached yet.
    ASSERT_EQ(::listen(ls, 1), 0);
    std::vector<uint8_t> got;
    std::thread dev([&] {
        int c = ::accept(ls, nullptr, nullptr);
        uint8_t buf[64];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        got.assign(buf, buf + (n > 0 ? n : 0));
        // Bytes 3 and 4 hold 1, and 1 + 6 is 7, the size of this whole frame.
        const uint8_t rsp[] = {0, 0x90, 0x00, 0x00, 0x01, 0x42, 0xD6};
        ::send(c, rsp, sizeof rsp, 0);
        ::close(c);
    });
    int fd = spi_open("/dev/spidev1.0");
    ASSERT_GE(fd, 0);
    const uint8_t cmd[] = {0x55, 0x80, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x65};
    uint8_t rx[8];
    EXPECT_EQ(spi_message(fd, cmd, sizeof cmd, rx, sizeof rx, 1000000000u, 2000), 8 + 7);
    spi_close(fd);
    // The thread fills got without a lock, so it must have ended before got is read.
    dev.join();
    ::close(ls);
    // The leading 0, 0, 0, 8 is the size of rx, followed by the command unchanged.
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 8, 0x55, 0x80, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x65}));
    EXPECT_EQ(rx[5], 0x42);
    // No socket is bound at this path, so the connect inside spi_open fails.
    EXPECT_EQ(spi_open("/dev/spidev9.9"), -1);
}

}  // namespace
