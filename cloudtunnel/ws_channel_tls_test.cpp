// The channel against a real websocket server (python3-websockets) over
// TLS and plain TCP: upgrade, messages both ways with fragments, the
// answer to a ping, the cloud's close; and the opens that must fail.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cloudtunnel/ws_channel.h"
#include "cloudtunnel/ws_testkit.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

namespace {

// What next() hands back. ret is the read's own result, the payload length for a frame; when no
// frame came ret is -2, fin is -1 and data holds "gone" or "timeout" instead of payload.
struct Frame {
    int ret;
    int fin;
    std::string data;
};

// The certificates are made once per suite and kept in static members, while the peer, the log
// root and the receive buffer belong to a single test.
class WsChannelPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A write to a connection the peer has closed raises SIGPIPE, which would end the whole
        // test run. plain_send masks it with MSG_NOSIGNAL, but OpenSSL's own socket writes do not.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/ctcerts.XXXXXX";
        certs_ = mkdtemp(tmpl) ? tmpl : "";
        certs_ok_ = !certs_.empty() && cttest::make_certs(certs_);
    }
    static void TearDownTestSuite()
    {
        if (!certs_.empty()) cttest::sh("rm -rf '" + certs_ + "'");
    }
    void SetUp() override
    {
        ASSERT_TRUE(certs_ok_) << "openssl could not make the test certificates";
        // The program's own switch and the gate: every line, debug too.
        nvram_set("ali_iot_log_en", "1");
        nvram_set("syslog_pri_ur", "7");
        ASSERT_EQ(createRABuffer(&rx_, 51200), 0);
    }

    static std::string cert(const std::string& name) { return certs_ + "/" + name; }

    // An empty leaf starts the peer without a certificate, for plain TCP. Gives the port, or -1
    // when the peer printed no line in time; text that is no number comes out as 0, so callers
    // check for a port above 0.
    int start_peer(const std::string& leaf, bool refuse = false)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", cttest::kTestData + "/ws_peer.py"};
        if (!leaf.empty()) {
            argv.insert(argv.end(), {"--cert", cert(leaf + ".pem"), "--key", cert(leaf + ".key")});
        }
        if (refuse) argv.push_back("--refuse");
        return peer_.start(argv);
    }

    // Next frame, waiting up to 10 s for the socket.
    Frame next(CloudChannel* c, RABuffer* b = nullptr)
    {
        if (!b) b = &rx_;
        for (int i = 0; i < 1000; i++) {
            // Reads append to b, so this frame's bytes are the ones between the old and the new
            // write offset.
            int32_t before = b->write;
            int fin = -1;
            int r = readCloudProxyChannel(c, b, &fin);
            // -2 means no frame yet. Any other result goes back to the caller, including the 0 of
            // an empty frame.
            if (r != -2) {
                Frame f{r, fin, std::string(reinterpret_cast<char*>(b->data) + before, b->write - before)};
                return f;
            }
            int fd = cloudChannelSocket(c);
            if (fd < 0) return {-2, -1, "gone"};
            pollfd p{fd, POLLIN, 0};
            // poll() sees only what the kernel still holds. With bytes already in the channel it
            // must not wait for the socket, so the time-out is 0 then; otherwise 1000 rounds of 10
            // ms make the 10 s.
            poll(&p, 1, cloudChannelBufferedBytes(c) > 0 ? 0 : 10);
        }
        return {-2, -1, "timeout"};
    }

    static std::string certs_;
    static bool certs_ok_;
    rtest::ScopedRoot root_;
    cttest::PeerProcess peer_;
    RABuffer rx_;
};

std::string WsChannelPeer::certs_;
bool WsChannelPeer::certs_ok_ = false;

struct ConversationCase {
    const char* name;
    bool tls;
    const char* host;
};

class Conversation : public WsChannelPeer, public ::testing::WithParamInterface<ConversationCase> {};

TEST_P(Conversation, FramesBothWaysPingAndTheCloudsClose)
{
    const auto& k = GetParam();
    int port = start_peer(k.tls ? "good" : "");
    ASSERT_GT(port, 0);
    CloudChannel* c = openCloudProxyChannel(k.host, std::to_string(port).c_str(),
                                            k.tls ? cert("ca.pem").c_str() : nullptr, 1, k.tls);
    ASSERT_NE(c, nullptr) << root_.messages();
    ASSERT_GE(cloudChannelSocket(c), 0);

    // The cloud's greeting: a fragmented message, a whole one, and one with
    // an empty middle frame.  This server ends every fragmented message with
    // an empty final frame, so that frame's flag is what completes it.
    const std::vector<std::pair<int, std::string>> greeting = {
        {0, "abc"}, {0, "def"}, {0, "ghi"}, {1, ""}, {1, "single"}, {0, "head"}, {0, ""}, {1, ""},
    };
    for (const auto& [fin, text] : greeting) {
        Frame f = next(c);
        EXPECT_EQ(f.data, text);
        EXPECT_EQ(f.ret, int(text.size()));
        EXPECT_EQ(f.fin, fin) << text;
    }
    // The greeting's frames all went into the same buffer, so their payloads must stand there in
    // order and without gaps.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx_.data), rx_.write), "abcdefghisinglehead");
    // The cloud pinged; it says so once our pong came back.
    Frame pong = next(c);
    EXPECT_EQ(pong.data, "pong-ok");

    // Messages to the cloud, echoed, across the frame length forms and beyond a socket buffer.
    for (size_t size : {size_t(1), size_t(125), size_t(126), size_t(65536), size_t(300000)}) {
        // 125 is the last size that fits the single length byte, 126 the first that needs the
        // 16-bit form and 65536 the first that needs the 64-bit form.
        std::string msg(size, '\0');
        // The text depends on both position and size, so a lost, moved or left-over piece shows.
        // Size 125 starts with 'v', since 125 % 26 is 21; size 126 starts with 'w'.
        for (size_t i = 0; i < size; i++) msg[i] = char('a' + (i * 7 + size) % 26);
        ASSERT_EQ(writeCloudProxyChannel(c, msg.data(), int(msg.size()), 3000), int(msg.size()));
        EXPECT_EQ(cloudChannelPendingWriteBytes(c), 0);
        std::string back;
        // The 300000-byte echo would not fit the 51200 bytes of rx_, so each size gets a larger
        // buffer of its own.
        RABuffer big;
        ASSERT_EQ(createRABuffer(&big, 400000), 0);
        for (int fin = 0; fin == 0;) {
            Frame f = next(c, &big);
            ASSERT_GT(f.ret, 0) << f.data;
            back += f.data;
            fin = f.fin;
        }
        EXPECT_EQ(back, msg) << size;
    }

    // The cloud closes: the socket reads -1, reads and writes fail.
    const char bye[] = "close-me";
    ASSERT_EQ(writeCloudProxyChannel(c, bye, 8, 3000), 8);
    Frame last = next(c);
    EXPECT_EQ(last.data, "gone");
    EXPECT_EQ(cloudChannelSocket(c), -1);
    EXPECT_EQ(writeCloudProxyChannel(c, bye, 8, 3000), -1);
    closeCloudProxyChannel(c);
    EXPECT_NE(root_.messages().find("close cloud channel!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ws, Conversation,
                         ::testing::Values(ConversationCase{"TlsByName", true, "localhost"},
                                           ConversationCase{"TlsByAddress", true, "127.0.0.1"},
                                           ConversationCase{"Plain", false, "127.0.0.1"}),
                         [](const auto& i) { return std::string(i.param.name); });

struct RefusedCase {
    const char* name;
    const char* leaf;      // the server's certificate ("" plain)
    const char* host;
    bool tls;
    bool refuse_upgrade;
    const char* line;      // the open's log line
    const char* reason;    // the library line naming the cause ("" none)
};

class Refused : public WsChannelPeer, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, OpenGivesNoneAndSaysWhy)
{
    const auto& k = GetParam();
    int port = start_peer(k.leaf, k.refuse_upgrade);
    ASSERT_GT(port, 0);
    // ca.pem is the only CA trusted here, so in the certificate cases the leaf decides: rogue.pem
    // names the right host, but its signer is not in that file.
    CloudChannel* c = openCloudProxyChannel(k.host, std::to_string(port).c_str(), cert("ca.pem").c_str(), 1, k.tls);
    EXPECT_EQ(c, nullptr);
    // Runs with nullptr when the test goes well, so closing no channel has to be harmless. EXPECT
    // rather than ASSERT above lets a channel that did open be closed too.
    closeCloudProxyChannel(c);
    std::string log = root_.messages();
    EXPECT_NE(log.find(k.line), std::string::npos) << log;
    EXPECT_NE(log.find(k.reason), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Ws, Refused,
    ::testing::Values(
        RefusedCase{"CertificateForAnotherName", "other", "localhost", true, false,
                    "Expected to find proper client connection status, but found error.. ",
                    "certificate is refused: hostname mismatch"},
        RefusedCase{"CertificateForAnotherAddress", "other", "127.0.0.1", true, false,
                    "Expected to find proper client connection status, but found error.. ",
                    "certificate is refused: IP address mismatch"},
        RefusedCase{"UntrustedCa", "rogue", "localhost", true, false,
                    "Expected to find proper client connection status, but found error.. ",
                    "certificate is refused: unable to get local issuer certificate"},
        RefusedCase{"PlainServerForTls", "", "127.0.0.1", true, false,
                    "Expected to find proper client connection status, but found error.. ", "TLS handshake failed"},
        RefusedCase{"UpgradeRefused", "good", "localhost", true, true, "ERROR: connection not ready ",
                    "websocket upgrade refused: HTTP/1.1 403"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WsChannelPeer, NobodyListeningIsAFailedPlainOpen)
{
    // No peer is started in this test, so the connection to this port is refused.
    int port = rtest::free_tcp_port();
    CloudChannel* c = openCloudProxyChannel("127.0.0.1", std::to_string(port).c_str(), nullptr, 1, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(root_.messages().find("ERROR: Expected to find proper client connection status, but found error.. "),
              std::string::npos);
}

}  // namespace
