// cloudtunnel end to end: the daemon under a private root, a cloud double
// (python3-websockets over TLS, speaking the remote-access protocol on its
// own) as the cloud, socat as the local service behind a session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloudtunnel/ws_testkit.h"
#include "tests/support/harness.h"

namespace {

// Reads a file by its real path, which the certificates need because they lie outside the private
// root. A file that cannot be opened gives an empty string.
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
    // Stays empty when openssl cannot be run; the test notices that by the missing "$6$" at the
    // start.
    std::string out;
    // The password is placed between single quotes in a shell command, so it must not contain one
    // itself. The fixed salt gives the same hash on each run.
    FILE* p = popen(("openssl passwd -6 -salt e2eSalt0 '" + password + "'").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The newline printed by openssl is gone by now; left in, it would split the line of the
    // shadow file that the hash is put into.
    return out;
}

// Gives each test a fresh private root with logging on and a directory of newly made certificates,
// which TearDown deletes.
class CloudTunnelE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // and certs_ is taken from it only afterwards.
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

// Takes the daemon through one whole life of a connection: signed handshake, account check, a
// session carrying data both ways, its release, a dropped connection and a second handshake. The
// cloud double judges each step and prints one line of JSON for it, which the test compares in
// order.
TEST_F(CloudTunnelE2E, HandshakeAccountSessionOfOneMegabyteAndReconnect)
{
    // The local service: socat echoing every connection.
    const int echo_port = rtest::free_tcp_port();
    rtest::Program echo(root_, "/usr/bin/socat");
    // With fork, socat serves each connection in a child and keeps listening; without it the probe
    // below would use up the only connection.
    echo.args({"TCP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(echo.start());
    ASSERT_TRUE(rtest::tcp_connect(echo_port, 5000).valid()) << "socat echo not listening";

    // A user of the router's account database.
    const std::string hash = crypt_hash("field-pass");
    // rfind with position 0 matches only at the start, so this stops the test early if no SHA-512
    // hash was produced.
    ASSERT_EQ(hash.rfind("$6$", 0), 0u);
    root_.write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000::/home/tester:/bin/sh\n");
    root_.write_file("/etc/shadow", "root:*:19000:0:99999:7:::\ntester:" + hash + ":19000:0:99999:7:::\n");

    cttest::PeerProcess cloud;
    // The double has to start before the configuration is written, because its port goes into
    // cloud_port.
    const int cloud_port =
        cloud.start({"/usr/bin/python3", cttest::kTestData + "/cloud_double.py", "--cert", certs_ + "/good.pem",
                     "--key", certs_ + "/good.key", "--product-key", "pk-e2e", "--device-name", "router-7",
                     "--secret", "s3cret-device", "--echo-port", std::to_string(echo_port), "--service-type", "SSH",
                     "--service-name", "echo", "--user", "tester", "--password", "field-pass", "--bytes",
                     std::to_string(1 << 20)});
    ASSERT_GT(cloud_port, 0);

    // The CA file is deployed; the daemon keeps an existing one.
    root_.write_file("/tmp/.link_iot_edge_remote_access.pem", slurp(certs_ + "/ca.pem"));
    // The keys, the device name and the secret repeat the arguments given to the double, and
    // cloud_ip is a name rather than an address. The service entry must agree with the list
    // expected in the handshake below.
    root_.write_file("/tmp/remote_terminal.json",
                     R"({"services":[{"name":"echo","type":"SSH","ip":"127.0.0.1","port":)" +
                         std::to_string(echo_port) + R"(}],"cloud_ip":"localhost","cloud_port":")" +
                         std::to_string(cloud_port) +
                         R"(","is_tls_on":1,"is_debug_on":1,"product_key":"pk-e2e","device_name":"router-7",)"
                         R"("device_secret":"s3cret-device"})");
    rtest::Program daemon(root_, rtest::binary_path("cloudtunnel"));
    ASSERT_TRUE(daemon.start());

    // The lines are compared as whole strings, so the spaces after colons and commas and the order
    // of the members matter.
    const std::string services = R"([{"service_type": "SSH", "service_name": "echo", "service_ip": "127.0.0.1", )"
                                 R"("service_port": )" + std::to_string(echo_port) + "}]";
    // The byte count is the 1 << 20 passed above, 1048576. After the "dropped" event the daemon
    // has to come back by itself, with conn 2 signed and listing the same services as conn 1.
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
    // Read after the reconnect, so it shows the state of the second connection and not a remnant
    // of the first.
    EXPECT_EQ(root_.read_file("/tmp/.iotrmotest"), "Connected");
    daemon.stop();
    echo.stop();
}

// The daemon with services echo and, when given, stalled, against a cloud
// double started with the extra arguments; the double's port, or -1.
struct Rig {
    // Root and certificates are references to the fixture's members, so a Rig must not outlive its
    // test. The daemon is created only in start, once the files it reads are in place.
    rtest::PrivateRoot& root;
    const std::string& certs;
    cttest::PeerProcess cloud{};
    std::unique_ptr<rtest::Program> daemon{};

    // A stall_port of 0 leaves the second service out of the configuration, though the double is
    // still told the number. A result of -1 covers both a double that gave no port and a daemon
    // that did not start.
    int start(int echo_port, int stall_port, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", cttest::kTestData + "/cloud_double.py", "--cert",
                                         certs + "/good.pem", "--key", certs + "/good.key", "--product-key", "pk",
                                         "--device-name", "dev", "--secret", "s3cret", "--echo-port",
                                         std::to_string(echo_port), "--stall-port", std::to_string(stall_port)};
        // The scenario and its options come last, after the arguments that both scenarios share.
        argv.insert(argv.end(), extra.begin(), extra.end());
        const int cloud_port = cloud.start(argv);
        if (cloud_port <= 0)
            return -1;
        // Deployed before the daemon starts, since TLS is on and an existing CA file is used as it
        // is.
        root.write_file("/tmp/.link_iot_edge_remote_access.pem", slurp(certs + "/ca.pem"));
        std::string services = R"({"name":"echo","type":"SSH","ip":"127.0.0.1","port":)" + std::to_string(echo_port) + "}";
        if (stall_port > 0)
            services += R"(,{"name":"stalled","type":"SSH","ip":"127.0.0.1","port":)" + std::to_string(stall_port) + "}";
        root.write_file("/tmp/remote_terminal.json",
                        R"({"services":[)" + services + R"(],"cloud_ip":"localhost","cloud_port":")" +
                            std::to_string(cloud_port) +
                            R"(","is_tls_on":1,"product_key":"pk","device_name":"dev","device_secret":"s3cret"})");
        daemon = std::make_unique<rtest::Program>(root, rtest::binary_path("cloudtunnel"));
        return daemon->start() ? cloud_port : -1;
    }
};

// A download keeps the channel behind with the device's own bytes while the
// cloud sends requests every few milliseconds: every one is answered.
TEST_F(CloudTunnelE2E, EveryRequestAnsweredDuringADownload)
{
    const int source_port = rtest::free_tcp_port();
    rtest::Program source(root_, "/usr/bin/socat");
    // Each connection gets an endless stream of zero bytes, so the device has data to send for as
    // long as the session is open.
    source.args({"TCP-LISTEN:" + std::to_string(source_port) + ",bind=127.0.0.1,reuseaddr,fork", "OPEN:/dev/zero"});
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(rtest::tcp_connect(source_port, 5000).valid()) << "socat source not listening";
    root_.nvram_set("syslog_pri_ur", "4");
    Rig rig{root_, certs_};
    ASSERT_GT(rig.start(source_port, 0, {"--scenario", "download", "--rate", "2000000", "--seconds", "3"}), 0);
    // Only the beginning is compared, because the rest of the line lists the services with a port
    // that changes from run to run.
    ASSERT_EQ(rig.cloud.next_line(30000).rfind(R"({"event": "handshake", "conn": 1, "ok": true, "signed": true)", 0), 0u);
    const std::string line = rig.cloud.next_line(60000);
    ASSERT_NE(line.find(R"("event": "download", "code": 0)"), std::string::npos) << line << root_.messages();
    RecordProperty("download", line);
    // The numbers are picked out of the result line by searching for the key; the 12 added below
    // is the length of the key with its quotes, colon and space.
    const size_t at = line.find("\"requests\": ");
    ASSERT_NE(at, std::string::npos);
    const int requests = std::atoi(line.c_str() + at + 12);
    // Guards against a run in which hardly any requests were sent, where answering all of them
    // would prove little.
    EXPECT_GT(requests, 100);
    // The comma after the number makes the match exact: without it, 150 would also be found in
    // 1500.
    EXPECT_NE(line.find("\"answered\": " + std::to_string(requests) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"enough\": true"), std::string::npos) << line;
    EXPECT_EQ(root_.messages().find("send release session response failed!"), std::string::npos);
    EXPECT_TRUE(rig.daemon->running());
    rig.daemon->stop();
    source.stop();
}

// One local service stops reading while the cloud keeps sending to it: an
// echo through another session still comes back every time, and the channel
// stays up; the stalled session's data is dropped.  (How fast the echo comes
// back is measured by bench/cloudtunnel_hold_bench.py; here the bound only
// tells a served echo from one stuck behind the stalled session.)
TEST_F(CloudTunnelE2E, StalledServiceLeavesTheOtherSessionsServed)
{
    const int echo_port = rtest::free_tcp_port();
    rtest::Program echo(root_, "/usr/bin/socat");
    echo.args({"TCP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(echo.start());
    ASSERT_TRUE(rtest::tcp_connect(echo_port, 5000).valid()) << "socat echo not listening";
    // The kernel completes connections to a listening socket before anyone accepts them, so the
    // daemon's connect succeeds and its data then piles up unread.
    rtest::TcpListener stalled;  // never accepts, never reads
    Rig rig{root_, certs_};
    ASSERT_GT(rig.start(echo_port, stalled.port(), {"--scenario", "stall", "--rate", "3000000", "--seconds", "5"}), 0);
    ASSERT_EQ(rig.cloud.next_line(30000).rfind(R"({"event": "handshake", "conn": 1, "ok": true, "signed": true)", 0), 0u);
    const std::string line = rig.cloud.next_line(60000);
    // Both sessions must have opened with code 0, the stalled one included; otherwise the echo
    // would have had nothing to compete with.
    ASSERT_NE(line.find(R"("event": "stall", "codes": [0, 0])"), std::string::npos) << line << root_.messages();
    const size_t slow = line.find("\"slowest_ms\": ");
    ASSERT_NE(slow, std::string::npos);
    // 14 is the length of the key with its quotes, colon and space, and atoi stops at the first
    // character that is not a digit.
    EXPECT_LT(std::atoi(line.c_str() + slow + 14), 5000) << line;
    RecordProperty("stall", line);
    const size_t at = line.find("\"probes\": ");
    ASSERT_NE(at, std::string::npos);
    const int probes = std::atoi(line.c_str() + at + 10);
    // With no probes sent, "answered" would equal "probes" at 0 and the next check would pass
    // without testing anything.
    EXPECT_GE(probes, 5);
    EXPECT_NE(line.find("\"answered\": " + std::to_string(probes) + ","), std::string::npos) << line;
    // Shows that the stalled service really did hold up its session to the point of dropping data,
    // so the echo was measured under the intended condition.
    EXPECT_TRUE(root_.wait_log("takes no data, dropping what the cloud sends it", 1000));
    // The channel must have stayed up through the stall, not merely have answered the probes.
    EXPECT_EQ(root_.read_file("/tmp/.iotrmotest"), "Connected");
    EXPECT_TRUE(rig.daemon->running());
    rig.daemon->stop();
    echo.stop();
}

}  // namespace
