// The daemon's start-up as a program under a private root.
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

const std::string kDevice = R"("product_key":"pk","device_name":"dev","device_secret":"secret")";

struct DaemonTest : ::testing::Test {
    rtest::PrivateRoot root;
    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("ali_iot_log_en", "1");
    }
};

// Start-ups that end at once, with the line that says why.
TEST_F(DaemonTest, StartUpErrorsEndTheProcess)
{
    struct Case {
        const char* config;  // nullptr: no file
        const char* log;
    } cases[] = {
        {nullptr, "config file is NULL"},
        {"", "config file is NULL"},
        {R"({"services":{}})", "json format error in services field, must be json array type."},
        {R"({"services":[],"device_name":"d","device_secret":"s"})", "json format error in product_key field."},
        // TLS wanted, no CA file deployed and none built in (tests build none).
        {R"({"services":[],"product_key":"k","device_name":"d","device_secret":"s"})", "can not write root cert path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        rtest::PrivateRoot r;
        r.nvram_set("syslog_pri_ur", "7");
        r.nvram_set("ali_iot_log_en", "1");
        if (c.config)
            r.write_file("/tmp/remote_terminal.json", c.config);
        rtest::Program d(r, rtest::binary_path("cloudtunnel"));
        ASSERT_TRUE(d.start());
        int status = -1;
        ASSERT_TRUE(d.wait_exit(10000, &status));
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(r.wait_log(c.log, 1000)) << r.messages();
        EXPECT_FALSE(r.exists("/tmp/.iotrmotest")) << "no worker started";
    }
}

// A running daemon: its pid file, its worker's state file, one instance
// only, a broken pipe logged and survived, and SIGINT ends it with
// status 1.
TEST_F(DaemonTest, RunsOnceAndEndsOnSigint)
{
    const int port = rtest::free_tcp_port();  // nobody listens: opens fail
    root.write_file("/tmp/remote_terminal.json", R"({"services":[],"cloud_ip":"127.0.0.1","cloud_port":")" +
                                                     std::to_string(port) + R"(","is_tls_on":0,)" + kDevice + "}");
    rtest::Program first(root, rtest::binary_path("cloudtunnel"));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(root.wait_log("cloud channel open failed", 10000)) << root.messages();
    ASSERT_TRUE(root.wait_file("/tmp/.iotrmotest", 5000));
    EXPECT_EQ(root.read_file("/tmp/.iotrmotest"), "Closed");
    const std::string pid = root.read_file("/tmp/remote_terminal.pid");
    EXPECT_EQ(pid, std::to_string(first.pid()) + std::string(1, '\0'));

    rtest::Program second(root, rtest::binary_path("cloudtunnel"));
    ASSERT_TRUE(second.start());
    int status = -1;
    ASSERT_TRUE(second.wait_exit(10000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(root.wait_log("RemoteAccessDaemon already exit", 1000));
    EXPECT_TRUE(first.running());
    EXPECT_EQ(root.read_file("/tmp/remote_terminal.pid"), pid);

    // Both signals reach the log; a broken pipe is survived.
    ASSERT_EQ(kill(first.pid(), SIGPIPE), 0);
    EXPECT_TRUE(root.wait_log("Recv signal = " + std::to_string(SIGPIPE) + ". Terminating...", 10000));
    EXPECT_TRUE(root.wait_log("socket pipe broken!", 1000));
    EXPECT_TRUE(first.running());
    ASSERT_EQ(kill(first.pid(), SIGINT), 0);
    ASSERT_TRUE(first.wait_exit(10000, &status));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(root.wait_log("Recv signal = " + std::to_string(SIGINT) + ". Terminating...", 1000));
}

}  // namespace
