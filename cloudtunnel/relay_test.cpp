#include "cloudtunnel/fake_channel.h"
#include "cloudtunnel/json_scan.h"
#include "cloudtunnel/proxy.h"

#include "tests/support/harness.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <memory>
#include <string>

namespace {

const char kSid[] = "abcdefghijABCDEFGHIJ0123456789";

struct Sent {
    ProxyProtocolHeader h{};
    std::string payload;
    int code = -1;  // of an answer
};

Sent parse(const std::string& m)
{
    Sent s;
    EXPECT_EQ(parseProxyProtocolHeader(m.data(), m.size(), &s.h), 0) << m.substr(0, 200);
    s.payload = m.substr(static_cast<size_t>(s.h.header_len));
    EXPECT_EQ(static_cast<size_t>(s.h.payload_len), s.payload.size());
    int vlen = 0, type = 0;
    const char* v = json_get_value_by_name(s.payload.c_str(), s.payload.size(), "code", &vlen, &type);
    if (v)
        s.code = static_cast<int>(json_value_to_int(v, vlen));
    return s;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

size_t queued(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return static_cast<size_t>(n);
}

std::string drain(int fd)
{
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

struct RelayTest : ::testing::Test {
    rtest::PrivateRoot root;
    FakeChannel ch;
    CloudChannelOps ops{};
    RemoteAccessModuleInfo mod;
    std::unique_ptr<RemoteProxyInfo> p = std::make_unique<RemoteProxyInfo>();
    int local[2] = {-1, -1};  // [0] the session's socket, [1] the "local service"

    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("ali_iot_log_en", "1");
        FakeChannel::current() = &ch;
    }
    void TearDown() override
    {
        freeRemoteProxyResource(p.get());
        freeServiceList(&mod);
        if (local[1] >= 0)
            close(local[1]);
    }
    void start(bool with_flush = true)
    {
        ops = FakeChannel::ops(with_flush);
        ASSERT_EQ(initRemoteProxyResource(p.get(), &mod, &ops), 0);
        p->conn = &ch;
        p->state = CLOUD_CHANNEL_CONNECTED;
    }
    // A session whose local service is one end of a small socketpair.
    void socketpairSession()
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
        int small = 4096;
        setsockopt(local[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(local[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fcntl(local[0], F_SETFL, O_NONBLOCK);
        ASSERT_EQ(addOneSessionToTable(&p->sessions, kSid, local[0], nullptr), 0);
    }
    void service(const char* name, int port)
    {
        ServiceInfo s{};
        snprintf(s.type, sizeof s.type, "SSH");
        snprintf(s.name, sizeof s.name, "%s", name);
        snprintf(s.ip, sizeof s.ip, "127.0.0.1");
        s.port = port;
        addServiceInfo(&mod, s);
    }
    bool logged(const std::string& t) const { return root.messages().find(t) != std::string::npos; }
};

// A local service that does not read: the cloud's data waits with the
// session, the channel is left unread once too much waits, and nothing is
// lost or released; once the service reads, every byte arrives in order.
TEST_F(RelayTest, FullLocalSocketHoldsCloudData)
{
    start();
    socketpairSession();
    std::string sent;
    for (int i = 0; i < 40; ++i) {
        std::string payload = pattern(20000, i);
        sent += payload;
        ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, payload, "m" + std::to_string(i), kSid));
    }
    cloudDataProc(p.get());
    EXPECT_FALSE(ch.in.empty());
    EXPECT_TRUE(p->cloud_backlog);
    SessionNode* s = getOneSessionFromTable(&p->sessions, kSid);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->hold_len - s->hold_off, RA_SESSION_HOLD_MAX);
    EXPECT_TRUE(ch.out.empty());

    std::string got;
    for (int pass = 0; pass < 10000 && got.size() < sent.size(); ++pass) {
        got += drain(local[1]);
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    }
    got += drain(local[1]);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(ch.in.empty());
    EXPECT_TRUE(ch.out.empty()) << "no release, no answer";
    s = getOneSessionFromTable(&p->sessions, kSid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->hold, nullptr);
}

// A channel behind with earlier bytes: the local service is not read (its
// bytes wait in its socket) until the channel has caught up; a message the
// channel would not take is kept and sent later.  Both kinds of channel
// layer: one that moves pending bytes on when asked, one that does so only
// on its next write.
TEST_F(RelayTest, ChannelBehindHoldsLocalData)
{
    for (bool with_flush : {true, false}) {
        SCOPED_TRACE(with_flush);
        TearDown();
        p = std::make_unique<RemoteProxyInfo>();
        ch.out.clear();
        start(with_flush);
        socketpairSession();
        ch.pending = 3000;
        ch.flush_step = 1000;
        const std::string first = pattern(1000, 1), second = pattern(1500, 2);
        ASSERT_EQ(write(local[1], first.data(), first.size()), 1000);
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
        if (with_flush) {
            EXPECT_EQ(queued(local[0]), 1000u) << "not read while the channel is behind";
            EXPECT_EQ(ch.flushes, 1);
        } else {
            EXPECT_TRUE(p->local_held) << "read, then kept for the channel";
        }
        ASSERT_EQ(write(local[1], second.data(), second.size()), 1500);
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
        EXPECT_TRUE(ch.out.empty());
        EXPECT_GE(queued(local[0]), with_flush ? 2500u : 1500u);
        ch.pending = with_flush ? ch.pending : 0;
        std::string got;
        for (int pass = 0; pass < 10 && got.size() < 2500; ++pass) {
            ASSERT_EQ(localServiceDataProc(p.get()), 0);
            for (; !ch.out.empty(); ch.out.erase(ch.out.begin())) {
                Sent m = parse(ch.out.front());
                EXPECT_EQ(m.h.msg_type, RA_MSG_LOCAL_DATA);
                EXPECT_STREQ(m.h.token, kSid);
                got += m.payload;
            }
        }
        EXPECT_TRUE(got == first + second);
        EXPECT_FALSE(p->local_held);
        close(local[1]);
        local[1] = -1;
    }
}

// New sessions, relayed bytes both ways, releases.
TEST_F(RelayTest, SessionsToALocalService)
{
    rtest::TcpListener srv;
    const int closed_port = rtest::free_tcp_port();
    service("ssh_localhost", srv.port());
    service("refused", closed_port);
    start();
    auto request = [&](const std::string& name, int port) {
        return cloudMessage(RA_MSG_NEW_SESSION,
                            R"({"service_type":"SSH","service_name":")" + name +
                                R"(","service_ip":"127.0.0.1","service_port":)" + std::to_string(port) + "}",
                            "new-" + name);
    };
    struct Case {
        std::string message;
        int code;
        const char* log;
    } refused[] = {
        {request("unknown", srv.port()), RA_ERR_SERVICE_UNAVAILABLE, nullptr},
        {request("ssh_localhost", srv.port() + 1), RA_ERR_SERVICE_UNAVAILABLE, nullptr},
        {request("refused", closed_port), RA_ERR_SERVICE_UNAVAILABLE, "failed to connect to local service"},
        {cloudMessage(RA_MSG_NEW_SESSION, ""), RA_ERR_SERVICE_UNAVAILABLE, nullptr},  // preset ssh :22, not configured
    };
    for (const Case& c : refused) {
        ch.in.push_back(c.message);
        cloudDataProc(p.get());
        ASSERT_EQ(ch.out.size(), 1u);
        Sent a = parse(ch.out[0]);
        EXPECT_EQ(a.h.msg_type, RA_MSG_RESPONSE);
        EXPECT_EQ(a.code, c.code);
        EXPECT_NE(a.payload.find("LE local service is not available"), std::string::npos);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
        ch.out.clear();
    }
    EXPECT_EQ(getSessionNumFromTable(&p->sessions), 0u);

    ch.in.push_back(request("ssh_localhost", srv.port()));
    cloudDataProc(p.get());
    ASSERT_EQ(ch.out.size(), 1u);
    Sent a = parse(ch.out[0]);
    EXPECT_EQ(a.code, 0);
    EXPECT_STREQ(a.h.msg_id, "new-ssh_localhost");
    const std::string sid = a.h.token;
    EXPECT_EQ(sid.size(), 30u);
    EXPECT_NE(a.payload.find("\"session_id\": \"" + sid + "\""), std::string::npos);
    ch.out.clear();
    rtest::Conn conn = srv.accept(5000);
    ASSERT_TRUE(conn.valid());

    // Cloud to local and back.
    ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, "ls -l\n", "d1", sid));
    ASSERT_EQ(localServiceDataProc(p.get()), 0);
    rtest::bytes in;
    ASSERT_TRUE(conn.read_exact(in, 6, 5000));
    EXPECT_EQ(std::string(in.begin(), in.end()), "ls -l\n");
    ASSERT_TRUE(conn.send("total 0\n"));
    for (int i = 0; i < 50 && ch.out.empty(); ++i)
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    ASSERT_EQ(ch.out.size(), 1u);
    Sent d = parse(ch.out[0]);
    EXPECT_EQ(d.h.msg_type, RA_MSG_LOCAL_DATA);
    EXPECT_EQ(d.h.token, sid);
    EXPECT_EQ(d.payload, "total 0\n");
    ch.out.clear();

    // Data for an unknown session is dropped without an answer; releasing
    // an unknown session is answered all the same.
    ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, "x", "d2", "no-such-session"));
    ch.in.push_back(cloudMessage(RA_MSG_RELEASE_SESSION, "", "r1", "no-such-session"));
    cloudDataProc(p.get());
    EXPECT_TRUE(logged("session id invalid: no-such-session"));
    ASSERT_EQ(ch.out.size(), 1u);
    EXPECT_EQ(parse(ch.out[0]).code, 0);
    EXPECT_STREQ(parse(ch.out[0]).h.msg_id, "r1");
    ch.out.clear();

    // The local service closes: one release request, the session is gone.
    conn.close();
    for (int i = 0; i < 50 && ch.out.empty(); ++i)
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    ASSERT_EQ(ch.out.size(), 1u);
    Sent r = parse(ch.out[0]);
    EXPECT_EQ(r.h.msg_type, RA_MSG_RELEASE_SESSION);
    EXPECT_EQ(r.h.token, sid);
    EXPECT_EQ(r.payload, "");
    EXPECT_EQ(getSessionNumFromTable(&p->sessions), 0u);
}

TEST_F(RelayTest, SessionLimitAndHandshakeState)
{
    rtest::TcpListener srv;
    service("ssh_localhost", srv.port());
    start();
    for (int i = 0; i < RA_MAX_SESSIONS; ++i)
        ASSERT_EQ(addOneSessionToTable(&p->sessions, ("s" + std::to_string(i)).c_str(), 0, nullptr), 0);
    ch.in.push_back(cloudMessage(RA_MSG_NEW_SESSION,
                                 R"({"service_name":"ssh_localhost","service_port":)" + std::to_string(srv.port()) + "}"));
    cloudDataProc(p.get());
    ASSERT_EQ(ch.out.size(), 1u);
    Sent a = parse(ch.out[0]);
    EXPECT_EQ(a.code, RA_ERR_SESSION_INSERT);
    EXPECT_NE(a.payload.find("socketfd insert error"), std::string::npos);
    EXPECT_EQ(getSessionNumFromTable(&p->sessions), static_cast<size_t>(RA_MAX_SESSIONS));
    ch.out.clear();

    // Before the handshake is accepted requests get no answer.
    p->state = CLOUD_CHANNEL_TCP_LINKED;
    ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, "x", "d", "s1"));
    ch.in.push_back(cloudMessage(RA_MSG_NEW_SESSION, ""));
    ch.in.push_back(cloudMessage(RA_MSG_VERIFY_ACCOUNT, R"({"username":"a","password":"b"})"));
    cloudDataProc(p.get());
    EXPECT_TRUE(ch.out.empty());
    EXPECT_TRUE(logged("cloud channel does not finish handshake!"));
    // A payload length that disagrees with the bytes is dropped.
    p->state = CLOUD_CHANNEL_CONNECTED;
    std::string bad = cloudMessage(RA_MSG_RELEASE_SESSION, "", "r", "s1") + "extra";
    ch.in.push_back(bad);
    cloudDataProc(p.get());
    EXPECT_TRUE(ch.out.empty());
    EXPECT_TRUE(logged("payload length info is error!payloadlen:0, datalen:5"));
}

TEST_F(RelayTest, AccountCheck)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    const std::string hash = crypt_r("pa55 word", salt, &data);
    root.write_file("/etc/passwd", "field:x:1000:1000::/home/field:/bin/sh\n");
    root.write_file("/etc/shadow", "field:" + hash + ":19000:0:99999:7:::\n", 0600);
    start();
    struct Case {
        std::string payload;
        int code;
        const char* message;
    } cases[] = {
        {R"({"username":"field","password":"pa55 word"})", 0, "verify account ok"},
        {R"({"username":"field","password":"pa55 wore"})", RA_ERR_VERIFY_ACCOUNT, "verify account failed"},
        {R"({"username":"nobody","password":"pa55 word"})", RA_ERR_VERIFY_ACCOUNT, "verify account failed"},
        {R"({"username":"field"})", RA_ERR_PARSE_VERIFY_ACCOUNT, "parse VerifyAccount failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ch.in.push_back(cloudMessage(RA_MSG_VERIFY_ACCOUNT, c.payload, "acc"));
        cloudDataProc(p.get());
        ASSERT_EQ(ch.out.size(), 1u);
        Sent a = parse(ch.out[0]);
        EXPECT_EQ(a.code, c.code);
        EXPECT_STREQ(a.h.msg_id, "acc");
        EXPECT_NE(a.payload.find(c.message), std::string::npos);
        ch.out.clear();
    }
    EXPECT_EQ(root.messages().find("pa55"), std::string::npos) << "no password in the log";
}

}  // namespace
