// The registration link carries data only while registered.
#include "cryptgate/hp.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/links.h"
#include "tests/support/harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using rtest::bytes;

// Sets the state by hand instead of registering, so each state is tested alone without a replying
// peer.
TEST(RegistrationLink, SendsDataOnlyWhileRegistered)
{
    rtest::ScopedRoot root;
    nvram_set("syslog_pri_ur", "7");
    nvram_set("encup_devid", "AB12C");
    log_open("ENC");
    rtest::UdpPeer centre;
    const struct {
        int state;
        bool sent;
    } cases[] = {{1, false}, {2, false}, {3, true}, {4, true}};
    for (const auto& c : cases) {
        enc_link l{};
        l.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(centre.port()));
        // enc_hp_send passes no address to the socket, so it has to be connected first.
        ASSERT_EQ(::connect(l.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        enc_hp_proto p{c.state, 0, 0};
        l.proto = &p;
        static enc_buf b;
        // Sending shifts the data and moves both positions, so the shared buffer is reset for
        // every case.
        enc_buf_reset(&b);
        const bytes data = {0xEB, 0x00, 0x02, 0xEB, 0x00, 0x00, 0x00, 0xD7};
        std::memcpy(b.data.data(), data.data(), data.size());
        b.write = static_cast<int>(data.size());
        const size_t before = root.messages().size();
        const int r = enc_hp_send(&l, &b, nullptr);
        // Silence can only be shown by waiting, so the refused cases use a short wait and the
        // others a generous one.
        const bytes got = centre.recv(c.sent ? 5000 : 200);
        if (c.sent) {
            EXPECT_EQ(r, 24) << c.state;
            // The five id characters and six zeros fill the 11-byte field; with the 8 data bytes
            // the datagram has 24.
            const bytes head = {0x7B, 0x09, 0x00, 0x10, 'A', 'B', '1', '2', 'C', 0, 0, 0, 0, 0, 0, 0x7B};
            EXPECT_EQ(got, rtest::cat(head, data)) << c.state;
        } else {
            EXPECT_EQ(r, -1) << c.state;
            EXPECT_TRUE(got.empty()) << c.state;
            EXPECT_NE(root.messages().find(": netsend pro err", before), std::string::npos) << c.state;
        }
        // The record lives on the stack, so the link must not keep pointing at it.
        l.proto = nullptr;
        ::close(l.fd);
    }
}

}  // namespace
