/*
 * Drives the worker's state machine one turn at a time against a fake channel and a hand-driven
 * clock, with no worker thread and no cloud. The fixture wires module, operations and proxy
 * together; a test then queues incoming messages in the fake, moves the clock, calls
 * remoteProxyTurn and looks at the proxy's state, the messages sent and the state file. Since a
 * turn writes that file before it acts, the file trails the state by one turn. Some tests set the
 * state and the connection by hand to start in the middle of a channel's life.
 */
#include "cloudtunnel/fake_channel.h"
#include "cloudtunnel/proxy.h"

#include "common/platform/clock.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace {

int msgType(const std::string& m)
{
    ProxyProtocolHeader h{};
    EXPECT_EQ(parseProxyProtocolHeader(m.data(), m.size(), &h), 0);
    return h.msg_type;
}

// p keeps pointers to mod and ops, so both are declared before it and outlive it.
struct WorkerTest : ::testing::Test {
    rtest::PrivateRoot root;
    FakeChannel ch;
    CloudChannelOps ops = FakeChannel::ops(true);
    RemoteAccessModuleInfo mod;
    std::unique_ptr<RemoteProxyInfo> p = std::make_unique<RemoteProxyInfo>();
    int slept_ms = 0;

    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("ali_iot_log_en", "1");
        clock_manual(true);
        FakeChannel::current() = &ch;
        snprintf(mod.product_key, sizeof mod.product_key, "pk");
        snprintf(mod.device_name, sizeof mod.device_name, "dev");
        snprintf(mod.device_secret, sizeof mod.device_secret, "secret");
        mod.enabled = 1;
        mod.settings_changed = 1;
        mod.ping_interval = 60;
        mod.write_timeout = RA_WRITE_TIMEOUT_MS;
        mod.keepalive_interval = RA_KEEPALIVE_INTERVAL_S;
        // The module is filled in first, because init takes its settings into the proxy and builds
        // the service text from it.
        ASSERT_EQ(initRemoteProxyResource(p.get(), &mod, &ops), 0);
        // Sleeps move the hand-driven clock instead of waiting.
        p->sleep_ms = [](RemoteProxyInfo*, int ms) { clock_advance_ms(static_cast<uint32_t>(ms)); };
    }
    void TearDown() override
    {
        // The proxy goes first, as it still refers to the module's service list.
        freeRemoteProxyResource(p.get());
        freeServiceList(&mod);
        clock_manual(false);
    }
    std::string stateFile() const { return root.read_file(RA_STATE_PATH); }
    // Only queues the answer; the next turn that reads the channel handles it.
    void answerHandshake(int code)
    {
        ch.in.push_back(cloudMessage(RA_MSG_RESPONSE, "{\"code\": " + std::to_string(code) + "}", RA_HANDSHAKE_MSG_ID));
    }
};

TEST_F(WorkerTest, BackoffGrowsWithFailedAttempts)
{
    // Attempts and expected exponent: 29 / 5 = 5, while 1000 / 5 = 200 is capped at 6.
    const std::pair<int, int> exp[] = {{0, 0}, {4, 0}, {5, 1}, {9, 1}, {10, 2}, {29, 5}, {30, 6}, {1000, 6}};
    for (auto [attempts, e] : exp)
        EXPECT_EQ(getWaitTimeExp(attempts), e) << attempts;
    for (auto [attempts, e] : exp) {
        p->failed_attempts = attempts;
        recordConnectAttempt(p.get());
        // The call above was needed only for its time stamp; the count it raised is put back so
        // that the exponent fits the pair.
        p->failed_attempts = attempts;
        const uint32_t wait_ms = 1000u << e;
        // Stops one second short of the wait: for exponent 6, 63000 ms gives -1 and the last 1000
        // ms make it 64 s.
        clock_advance_ms(wait_ms - 1000);
        EXPECT_EQ(whetherConnectTimeUp(p.get()), -1) << attempts;
        clock_advance_ms(1000);
        EXPECT_EQ(whetherConnectTimeUp(p.get()), 0) << attempts;
    }
}

// Open, handshake, answer, loss and reconnect, turn by turn.
TEST_F(WorkerTest, ChannelLifecycle)
{
    ch.open_fails = true;
    remoteProxyTurn(p.get());
    EXPECT_EQ(stateFile(), "Closed");
    EXPECT_EQ(ch.opens, 1);
    EXPECT_EQ(p->failed_attempts, 1);
    EXPECT_NE(root.messages().find("cloud channel open failed"), std::string::npos);
    remoteProxyTurn(p.get());  // 300 ms later: the back-off has not passed
    EXPECT_EQ(ch.opens, 1);
    // One failure gives exponent 0, and 300 + 1000 ms is past that single second.
    clock_advance_ms(1000);
    ch.open_fails = false;
    remoteProxyTurn(p.get());
    EXPECT_EQ(ch.opens, 2);
    EXPECT_EQ(p->state, CLOUD_CHANNEL_TCP_LINKED);
    ASSERT_EQ(ch.out.size(), 1u);
    EXPECT_EQ(msgType(ch.out[0]), RA_MSG_HANDSHAKE);
    EXPECT_NE(ch.out[0].find("[]"), std::string::npos) << "no services";
    EXPECT_EQ(stateFile(), "Closed") << "the file names the state of the turn that ran";

    // A refused handshake keeps waiting; 3 s without traffic end it.
    answerHandshake(7);
    remoteProxyTurn(p.get());
    EXPECT_EQ(stateFile(), "Tcp linked");
    EXPECT_EQ(p->state, CLOUD_CHANNEL_TCP_LINKED);
    EXPECT_EQ(whetherConnectedStateTimeout(p.get()), -1);
    clock_advance_ms(3000);
    EXPECT_EQ(whetherConnectedStateTimeout(p.get()), 0);
    ch.gone = true;  // and a lost socket counts as a failed attempt
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CLOSED);
    // Lost socket and expired wait both apply here, yet the count goes from 1 to 2 only, since the
    // first one closes the channel.
    EXPECT_EQ(p->failed_attempts, 2);
    ch.gone = false;

    clock_advance_ms(2000);
    remoteProxyTurn(p.get());
    ASSERT_EQ(p->state, CLOUD_CHANNEL_TCP_LINKED);
    answerHandshake(0);
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CONNECTED);
    EXPECT_EQ(p->failed_attempts, 0);
    // Needed because the turn that connected had dealt with the file before the state changed.
    remoteProxyTurn(p.get());
    EXPECT_EQ(stateFile(), "Connected");

    // Lost in the connected state: reopened on the next turn, no back-off.
    ASSERT_EQ(addOneSessionToTable(&p->sessions, "s1", 0, nullptr), 0);
    ch.gone = true;
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CLOSED);
    EXPECT_EQ(getSessionNumFromTable(&p->sessions), 0u) << "teardown releases every session";
    ch.gone = false;
    const int opens = ch.opens;
    remoteProxyTurn(p.get());
    EXPECT_EQ(ch.opens, opens + 1);
    EXPECT_EQ(p->state, CLOUD_CHANNEL_TCP_LINKED);

    // A state value out of the table is put right.
    p->state = 9;
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CLOSED);
    EXPECT_NE(root.messages().find("cloud channel state error! state:9"), std::string::npos);
    // Eleven turns ran and each feeds the heartbeat once; declared waits may add more.
    EXPECT_GE(mod.heartbeat.load(), 10u);
}

TEST_F(WorkerTest, PingsAndPongs)
{
    p->conn = &ch;
    p->state = CLOUD_CHANNEL_CONNECTED;
    clock_advance_ms(1000);
    // The interval starts now, so the first call must not ping.
    p->last_activity.tv_sec = proxyNowSec();
    EXPECT_EQ(cloudChannelKeepalive(p.get()), 0);
    EXPECT_TRUE(ch.out.empty());
    for (int i = 1; i <= 4; ++i) {
        clock_advance_ms(60000);
        EXPECT_EQ(cloudChannelKeepalive(p.get()), 0);
        ASSERT_EQ(ch.out.size(), static_cast<size_t>(i));
        EXPECT_EQ(msgType(ch.out.back()), RA_MSG_KEEPALIVE_PING);
        if (i < 4) {
            EXPECT_EQ(cloudChannelKeepalive(p.get()), 0) << "the interval counts from the ping";
        }
    }
    // The fourth ping still went out because the check came first and saw 3; the next call sees 4
    // and gives up.
    EXPECT_EQ(p->unanswered_pings, 4);
    EXPECT_EQ(cloudChannelKeepalive(p.get()), -1);
    // A pong read in the turn's pass comes first and saves the channel.
    ch.in.push_back(cloudMessage(RA_MSG_KEEPALIVE_PONG, "", "ping-id"));
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CONNECTED);
    EXPECT_EQ(p->unanswered_pings, 0);
    // The same count without a queued pong ends the channel.
    p->unanswered_pings = 4;
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CLOSED);
}

TEST_F(WorkerTest, ServiceListOfTheHandshake)
{
    // The service text is built only at init, so the fixture's proxy, made with an empty list, has
    // to be replaced.
    freeRemoteProxyResource(p.get());
    p = std::make_unique<RemoteProxyInfo>();
    ServiceInfo a{"SSH", "ssh_localhost", "127.0.0.1", 22, nullptr, nullptr};
    ServiceInfo b{"HTTP", "web", "192.168.1.1", 80, nullptr, nullptr};
    // The later one is expected first in the text, so new services go to the front of the list.
    addServiceInfo(&mod, a);
    addServiceInfo(&mod, b);
    ASSERT_EQ(initRemoteProxyResource(p.get(), &mod, &ops), 0);
    EXPECT_STREQ(p->service_meta,
                 "[{\"service_type\":\"HTTP\",\"service_name\":\"web\",\"service_ip\":\"192.168.1.1\",\"service_port\":80},"
                 "{\"service_type\":\"SSH\",\"service_name\":\"ssh_localhost\",\"service_ip\":\"127.0.0.1\",\"service_port\":22}]");
}

// An idle channel: a select pass that times out is no activity, so the
// ping goes out once the interval has passed, and a handshake left
// unanswered for 3 s ends the channel as a failed attempt.
TEST_F(WorkerTest, IdleChannel)
{
    ch.idle();
    p->conn = &ch;
    p->state = CLOUD_CHANNEL_CONNECTED;
    p->last_activity.tv_sec = proxyNowSec();
    clock_advance_ms(59000);
    remoteProxyTurn(p.get());
    EXPECT_TRUE(ch.out.empty());
    clock_advance_ms(1000);
    remoteProxyTurn(p.get());
    ASSERT_EQ(ch.out.size(), 1u) << "the time-out of the pass before refreshed nothing";
    EXPECT_EQ(msgType(ch.out[0]), RA_MSG_KEEPALIVE_PING);

    p->state = CLOUD_CHANNEL_TCP_LINKED;
    // Stamped anew, so the wait for an answer starts here: 2 s is within it and 3 s ends it.
    p->last_activity.tv_sec = proxyNowSec();
    const int attempts = p->failed_attempts;
    clock_advance_ms(2000);
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_TCP_LINKED);
    clock_advance_ms(1000);
    remoteProxyTurn(p.get());
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CLOSED);
    EXPECT_EQ(p->failed_attempts, attempts + 1) << "an unanswered handshake counts in the back-off";
}

// The state file is written when the state it names changes, not every turn.
TEST_F(WorkerTest, StateFileRewrittenOnChange)
{
    // Replacing the file gives it another inode number, so an equal number is taken to mean it was
    // left alone; 0 stands for no file.
    auto inode = [&] {
        struct stat st {};
        return stat(root.path(RA_STATE_PATH).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ch.open_fails = true;
    remoteProxyTurn(p.get());
    const auto first = inode();
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 3; ++i)
        remoteProxyTurn(p.get());
    EXPECT_EQ(inode(), first);
    ch.open_fails = false;
    // Far longer than the back-off after a handful of failures, so the next turn opens.
    clock_advance_ms(10000);
    remoteProxyTurn(p.get());  // opens: the next turn names "Tcp linked"
    remoteProxyTurn(p.get());
    EXPECT_EQ(stateFile(), "Tcp linked");
    EXPECT_NE(inode(), first);
}

}  // namespace
