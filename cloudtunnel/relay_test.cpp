#include "cloudtunnel/fake_channel.h"
#include "cloudtunnel/json_scan.h"
#include "cloudtunnel/proxy.h"

#include "common/platform/clock.h"
#include "tests/support/harness.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fstream>
#include <functional>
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

// Byte i of a long test stream.
char streamByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 9)) & 0xff); }

// Freed memory waits in the address sanitizer's quarantine: the resident
// size then says nothing about what the relay holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

// The resident size of this process in KiB.
long residentKiB()
{
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            f >> kib;
            return kib;
        }
        f.ignore(1 << 20, '\n');
    }
    return -1;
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
        // Stalls are timed on the hand-driven clock: a slow machine never
        // makes a slow local service look stalled.
        clock_manual(true);
    }
    void TearDown() override
    {
        freeRemoteProxyResource(p.get());
        freeServiceList(&mod);
        if (local[1] >= 0)
            close(local[1]);
        clock_manual(false);
    }
    void start(bool with_flush = true)
    {
        ops = FakeChannel::ops(with_flush);
        ASSERT_EQ(initRemoteProxyResource(p.get(), &mod, &ops), 0);
        p->conn = &ch;
        p->state = CLOUD_CHANNEL_CONNECTED;
    }
    // A session whose local service is one end of a small socketpair.
    void socketpairSession(int sndbuf = 4096)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
        int small = 4096;
        setsockopt(local[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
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
    EXPECT_GE(s->hold_len - s->hold_off, RA_SESSION_HOLD_MAX);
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

// A service that reads slower than the cloud sends, through a small send
// buffer: the hold stays within its limit plus one message whatever the
// volume, and every byte arrives in order.
TEST_F(RelayTest, HoldStaysBoundedWhateverTheVolume)
{
    start();
    socketpairSession(16 * 1024);
    const uint64_t total = 48ull << 20;
    const int32_t msg = 32000;
    const long rss_before = residentKiB();
    long rss_most = rss_before;
    uint64_t sent = 0, got = 0;
    bool in_order = true;
    int32_t most_held = 0;
    char buf[65536];
    for (int pass = 0; pass < 200000 && got < total; ++pass) {
        while (ch.in.size() < 12 && sent < total) {
            std::string payload(static_cast<size_t>(std::min<uint64_t>(msg, total - sent)), '\0');
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = streamByte(sent + i);
            sent += payload.size();
            ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, payload, "d", kSid));
        }
        // The service takes what waits in its socket once per pass.
        for (ssize_t n; (n = recv(local[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            for (ssize_t i = 0; i < n; ++i)
                in_order = in_order && buf[i] == streamByte(got + static_cast<uint64_t>(i));
            got += static_cast<uint64_t>(n);
        }
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
        SessionNode* s = getOneSessionFromTable(&p->sessions, kSid);
        ASSERT_NE(s, nullptr);
        most_held = std::max(most_held, s->hold_len);
        if (pass % 64 == 0)
            rss_most = std::max(rss_most, residentKiB());
    }
    EXPECT_EQ(got, total);
    EXPECT_TRUE(in_order);
    EXPECT_GT(most_held, RA_SESSION_HOLD_MAX) << "the service was behind";
    EXPECT_LE(most_held, RA_SESSION_HOLD_CAP);
    if (kResidentSizeTells) {
        EXPECT_LT(rss_most - rss_before, 16 * 1024) << "resident size grew with the volume";
    }
    EXPECT_FALSE(logged("dropping")) << "a slow service loses nothing";
}

// One service stops reading: its session holds up to its limit and holds
// the channel back only until it counts as stalled; then the channel is
// read on (the other session's data, the pong), the stalled session's data
// is dropped and logged, and the session stays open.  When its service
// reads again it gets what was held, in order, and later data.
TEST_F(RelayTest, StalledServiceCostsOnlyItsOwnSession)
{
    start();
    socketpairSession();
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    fcntl(other[0], F_SETFL, O_NONBLOCK);
    const char kOther[] = "OTHERsessionOTHERsession012345";
    ASSERT_EQ(addOneSessionToTable(&p->sessions, kOther, other[0], nullptr), 0);
    p->unanswered_pings = 3;

    std::string stalled_stream;
    for (int i = 0; i < 12; ++i) {
        std::string payload = pattern(40000, i);
        stalled_stream += payload;
        ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, payload, "a" + std::to_string(i), kSid));
    }
    ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, "echo me", "b1", kOther));
    ch.in.push_back(cloudMessage(RA_MSG_KEEPALIVE_PONG, "", "pong"));

    ASSERT_EQ(localServiceDataProc(p.get()), 0);
    ASSERT_EQ(localServiceDataProc(p.get()), 0);
    EXPECT_EQ(ch.in.size(), 2u + 12u - 6u) << "held back while the service may only be slow";
    EXPECT_EQ(queued(other[1]), 0u);

    clock_advance_ms(RA_SESSION_STALL_MS);
    for (int pass = 0; pass < 5 && !ch.in.empty(); ++pass)
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    EXPECT_TRUE(ch.in.empty());
    EXPECT_EQ(drain(other[1]), "echo me");
    EXPECT_EQ(p->unanswered_pings, 0) << "the pong was read";
    EXPECT_TRUE(logged("local service of session " + std::string(kSid) + " takes no data"));
    SessionNode* s = getOneSessionFromTable(&p->sessions, kSid);
    ASSERT_NE(s, nullptr) << "the stalled session stays open";
    EXPECT_LE(s->hold_len - s->hold_off, RA_SESSION_HOLD_CAP);

    // The other session's service answers at once.
    ASSERT_EQ(write(other[1], "echoed", 6), 6);
    for (int pass = 0; pass < 5 && ch.out.empty(); ++pass)
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    ASSERT_EQ(ch.out.size(), 1u);
    EXPECT_EQ(parse(ch.out[0]).payload, "echoed");
    EXPECT_STREQ(parse(ch.out[0]).h.token, kOther);
    ch.out.clear();

    // The stalled service reads again: what was held, in order, then new data.
    std::string got;
    for (int pass = 0; pass < 2000; ++pass) {
        got += drain(local[1]);
        s = getOneSessionFromTable(&p->sessions, kSid);
        if (s->hold == nullptr && queued(local[1]) == 0)
            break;
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    }
    got += drain(local[1]);
    ASSERT_GE(got.size(), static_cast<size_t>(RA_SESSION_HOLD_MAX));
    EXPECT_TRUE(got == stalled_stream.substr(0, got.size()));
    const size_t dropped = stalled_stream.size() - got.size();
    ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, "later", "a99", kSid));
    for (int pass = 0; pass < 5 && queued(local[1]) < 5; ++pass)
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    EXPECT_EQ(drain(local[1]), "later");
    EXPECT_TRUE(logged("takes data again, " + std::to_string(dropped) + " bytes were dropped"));
    EXPECT_TRUE(ch.out.empty()) << "no release";
    EXPECT_EQ(p->state, CLOUD_CHANNEL_CONNECTED);
    close(other[1]);
}

// A local-data message leaves bytes in the channel, and requests read in
// the same pass are answered behind them, never dropped; with too much of
// our own waiting, the channel is not read until it has caught up.
TEST_F(RelayTest, AnswersWaitBehindPendingBytes)
{
    struct Case {
        int stick, flush_step;
        bool read_in_first_pass;
    } cases[] = {
        {5000, 1000, true},
        {RA_CHANNEL_BEHIND_MAX + 5000, 40000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stick);
        TearDown();
        p = std::make_unique<RemoteProxyInfo>();
        ch.out.clear();
        ch.in.clear();
        ch.pending = 0;
        start();
        socketpairSession();
        ch.stick = c.stick;
        ch.flush_step = c.flush_step;
        ASSERT_EQ(write(local[1], "download", 8), 8);
        const int kRequests = 5;
        for (int i = 0; i < kRequests; ++i)
            ch.in.push_back(cloudMessage(RA_MSG_RELEASE_SESSION, "", "r" + std::to_string(i), "gone-session"));
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
        EXPECT_EQ(ch.in.size(), c.read_in_first_pass ? 0u : static_cast<size_t>(kRequests));
        ch.stick = 0;
        for (int pass = 0; pass < 50 && (ch.out.size() < kRequests + 1 || !ch.in.empty()); ++pass)
            ASSERT_EQ(localServiceDataProc(p.get()), 0);
        ASSERT_EQ(ch.out.size(), static_cast<size_t>(kRequests + 1));
        EXPECT_EQ(parse(ch.out[0]).payload, "download");
        for (int i = 0; i < kRequests; ++i) {
            Sent a = parse(ch.out[static_cast<size_t>(i) + 1]);
            EXPECT_EQ(a.h.msg_type, RA_MSG_RESPONSE);
            EXPECT_EQ(a.h.msg_id, "r" + std::to_string(i));
        }
        EXPECT_FALSE(logged("send release session response failed!"));
        close(local[1]);
        local[1] = -1;
    }
}

// Messages that must not poison the ones after them, local reads of the
// full message size, and the msg_id of a release after a failed delivery.
TEST_F(RelayTest, MessageRules)
{
    start();
    const std::string good = cloudMessage(RA_MSG_RELEASE_SESSION, "", "after", "x");
    // A header that cannot be read; an account check without payload_len
    // (its password never reaches the log).
    ch.in.push_back("not a header\r\n\r\n");
    ch.in.push_back(R"({"msg_type": 6,"msg_id": "acc"})" "\r\n\r\n" R"({"username":"u","password":"s3cr3t-pw"})");
    ch.in.push_back(good);
    // The first frame of a message, then a frame too big for the receive buffer.
    ch.in.push_back(cloudMessage(RA_MSG_RELEASE_SESSION, "1234567", "partial", "x").substr(0, 94));
    ch.in_fin = {true, true, true, false};
    ch.in.push_back(std::string(RA_BUFFER_SIZE + 1, 'z'));
    ch.in.push_back(good);
    cloudDataProc(p.get());
    cloudDataProc(p.get());  // the rest waits for the next pass after a frame that does not fit
    ASSERT_EQ(ch.out.size(), 2u);
    EXPECT_STREQ(parse(ch.out[0]).h.msg_id, "after");
    EXPECT_STREQ(parse(ch.out[1]).h.msg_id, "after");
    EXPECT_TRUE(logged("header json formate error:  not a header"));
    EXPECT_TRUE(logged(R"(header json formate error:  {"msg_type": 6,"msg_id": "acc"} )"));
    EXPECT_FALSE(logged("s3cr3t")) << root.messages();
    ch.out.clear();

    // A local read takes up to the full message size.
    socketpairSession(256 * 1024);
    const std::string big = pattern(RA_MAX_LOCAL_DATA + 1000, 3);
    ASSERT_EQ(write(local[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    for (int pass = 0; pass < 10 && ch.out.size() < 2; ++pass)
        ASSERT_EQ(localServiceDataProc(p.get()), 0);
    ASSERT_EQ(ch.out.size(), 2u);
    EXPECT_EQ(parse(ch.out[0]).payload.size(), static_cast<size_t>(RA_MAX_LOCAL_DATA));
    EXPECT_TRUE(parse(ch.out[0]).payload + parse(ch.out[1]).payload == big);
    ch.out.clear();

    // Delivery to a closed local service fails: the release names the
    // cloud-data message it answers.
    close(local[1]);
    local[1] = -1;
    ch.in.push_back(cloudMessage(RA_MSG_CLOUD_DATA, "to nobody", "d-77", kSid));
    cloudDataProc(p.get());
    ASSERT_EQ(ch.out.size(), 1u);
    Sent r = parse(ch.out[0]);
    EXPECT_EQ(r.h.msg_type, RA_MSG_RELEASE_SESSION);
    EXPECT_STREQ(r.h.msg_id, "d-77");
    EXPECT_STREQ(r.h.token, kSid);
    EXPECT_EQ(getOneSessionFromTable(&p->sessions, kSid), nullptr);
}

// Each message the device sends is logged on its way in its own words,
// and a failed write names the message that failed.
TEST_F(RelayTest, SendersLogTheirMessages)
{
    start();
    ProxyProtocolHeader h{};
    snprintf(h.msg_id, sizeof h.msg_id, "req-1");
    snprintf(h.token, sizeof h.token, "%s", kSid);
    struct Case {
        std::function<void()> send;
        const char* on_the_way;
        const char* failed;
    } cases[] = {
        {[&] { sendCloudChannelHandShakeRequest(p.get(), "[]"); }, "request package:{\"msg_type\": 1,", "handshake send msg failed"},
        {[&] { sendCloudChannelKeepalivePing(p.get()); }, "session keepalive ping header:{\"msg_type\": 256,",
         "release keepalive ping send msg failed,ret=-1"},
        {[&] { sendCloudChannelReleaseSessionRequest(p.get(), nullptr, kSid); }, "release session header:{\"msg_type\": 5,",
         "release request send msg failed,ret=-1"},
        {[&] { releaseSession(p.get(), &h); }, "reponse payload:{\"code\": 0, \"message\": \"release session response\"}",
         "send release session response failed!"},
        {[&] { ch.in.push_back(cloudMessage(RA_MSG_NEW_SESSION, "", "req-1")); cloudDataProc(p.get()); },
         "reponse  payload:{\"code\": 101671", "remoteAccess_errorResponse send msg failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failed);
        ch.gone = false;
        c.send();
        EXPECT_TRUE(logged(c.on_the_way));
        EXPECT_FALSE(logged(c.failed));
        ch.gone = true;
        c.send();
        EXPECT_TRUE(logged(c.failed));
    }
}

}  // namespace
