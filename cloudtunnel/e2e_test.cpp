// cloudtunnel end to end: the daemon under a private root, a cloud double
// (python3-websockets over TLS, speaking the remote-access protocol on its
// own) as the cloud, socat as the local service behind a session.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cloudtunnel/ws_testkit.h"
#include "tests/support/harness.h"

namespace {

std::string slurp(const std::string& path)
{
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// The SHA-512 crypt hash of a password, from the openssl command line.
std::string crypt_hash(const std::string& password)
{
    std::string out;
    FILE* p = popen(("openssl passwd -6 -salt e2eSalt0 '" + password + "'").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class CloudTunnelE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cte2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        certs_ = tmpl;
        ASSERT_TRUE(cttest::make_certs(certs_));
        root_.nvram_set("syslog_pri_ur", "7");
        root_.nvram_set("ali_iot_log_en", "1");
    }
    void TearDown() override { cttest::sh("rm -rf '" + certs_ + "'"); }

    std::string certs_;
    rtest::PrivateRoot root_;
};

TEST_F(CloudTunnelE2E, HandshakeAccountSessionOfOneMegabyteAndReconnect)
{
    // The local service: socat echoing every connection.
    const int echo_port = rtest::free_tcp_port();
    rtest::Program echo(root_, "/usr/bin/socat");
    echo.args({"TCP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(echo.start());
    ASSERT_TRUE(rtest::tcp_connect(echo_port, 5000).valid()) << "socat echo not listening";

    // A user of the router's account database.
    const std::string hash = crypt_hash("field-pass");
    ASSERT_EQ(hash.rfind("$6$", 0), 0u);
    root_.write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000::/home/tester:/bin/sh\n");
    root_.write_file("/etc/shadow", "root:*:19000:0:99999:7:::\ntester:" + hash + ":19000:0:99999:7:::\n");

    cttest::PeerProcess cloud;
    const int cloud_port =
        cloud.start({"/usr/bin/python3", cttest::kTestData + "/cloud_double.py", "--cert", certs_ + "/good.pem",
                     "--key", certs_ + "/good.key", "--product-key", "pk-e2e", "--device-name", "router-7",
                     "--secret", "s3cret-device", "--echo-port", std::to_string(echo_port), "--service-type", "SSH",
                     "--service-name", "echo", "--user", "tester", "--password", "field-pass", "--bytes",
                     std::to_string(1 << 20)});
    ASSERT_GT(cloud_port, 0);

    // The CA file is deployed; the daemon keeps an existing one.
    root_.write_file("/tmp/.link_iot_edge_remote_access.pem", slurp(certs_ + "/ca.pem"));
    root_.write_file("/tmp/remote_terminal.json",
                     R"({"services":[{"name":"echo","type":"SSH","ip":"127.0.0.1","port":)" +
                         std::to_string(echo_port) + R"(}],"cloud_ip":"localhost","cloud_port":")" +
                         std::to_string(cloud_port) +
                         R"(","is_tls_on":1,"is_debug_on":1,"product_key":"pk-e2e","device_name":"router-7",)"
                         R"("device_secret":"s3cret-device"})");
    rtest::Program daemon(root_, rtest::binary_path("cloudtunnel"));
    ASSERT_TRUE(daemon.start());

    const std::string services = R"([{"service_type": "SSH", "service_name": "echo", "service_ip": "127.0.0.1", )"
                                 R"("service_port": )" + std::to_string(echo_port) + "}]";
    const std::string want[] = {
        R"({"event": "handshake", "conn": 1, "ok": true, "signed": true, "services": )" + services + "}",
        R"({"event": "account", "good": 0, "bad": 101607, "message": "verify account failed"})",
        R"({"event": "session", "code": 0, "token_matches": true})",
        R"({"event": "data", "exact": true, "bytes": 1048576})",
        R"({"event": "released", "code": 0, "token_matches": true, "session_id": true})",
        R"({"event": "dropped"})",
        R"({"event": "handshake", "conn": 2, "ok": true, "signed": true, "services": )" + services + "}",
        R"({"event": "reconnected", "code": 0, "exact": true})",
    };
    for (const auto& line : want) {
        std::string got = cloud.next_line(30000);
        ASSERT_EQ(got, line) << root_.messages();
    }
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(root_.wait_log("verify account successfully", 1000));
    EXPECT_EQ(root_.read_file("/tmp/.iotrmotest"), "Connected");
    daemon.stop();
    echo.stop();
}

}  // namespace
