// The built-in SMS operation against a modem double on a pseudo-terminal,
// the AT port lock, the rc action queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/platform/modem_ops.h"
#include "common/platform/rc.h"
#include "tests/support/harness.h"

namespace {

// Answers like a modem in text mode: OK to AT+CMGF=1, the "> " prompt to
// AT+CMGS, "+CMGS: 7" and OK after Ctrl-Z.  Keeps what it was sent.
class ModemDouble {
public:
    explicit ModemDouble(int fd, bool refuse_cmgs = false) : fd_(fd), refuse_(refuse_cmgs)
    {
        th_ = std::thread([this] { run(); });
    }
    ~ModemDouble()
    {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    std::string seen()
    {
        stop_ = true;
        if (th_.joinable()) th_.join();
        return seen_;
    }

private:
    void reply(const char* s) { (void)!::write(fd_, s, std::strlen(s)); }
    void run()
    {
        std::string line;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char c;
            if (::read(fd_, &c, 1) != 1) continue;
            seen_ += c;
            line += c;
            if (c == '\r' && line.rfind("AT+CMGF=1", 0) == 0) {
                reply("\r\nOK\r\n");
                line.clear();
            } else if (c == '\r' && line.rfind("AT+CMGS=", 0) == 0) {
                reply(refuse_ ? "\r\nERROR\r\n" : "\r\n> ");
                line.clear();
            } else if (c == 0x1a) {
                reply("\r\n+CMGS: 7\r\n\r\nOK\r\n");
                line.clear();
            }
        }
    }
    int fd_;
    bool refuse_;
    std::atomic<bool> stop_{false};
    std::string seen_;
    std::thread th_;
};

sms_request make(const char* phone, const char* text)
{
    sms_request r{};
    std::snprintf(r.phone, sizeof r.phone, "%s", phone);
    std::snprintf(r.text, sizeof r.text, "%s", text);
    r.length = static_cast<uint16_t>(std::strlen(r.text));
    return r;
}

TEST(ModemOps, SendsATextSms)
{
    rtest::Pty pty;
    int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const at_ops* ops = at_opfunc_get(0);
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(ops->word[AT_OP_GENERIC], nullptr);
    EXPECT_EQ(at_opfunc_get(2), nullptr);
    {
        ModemDouble modem(pty.master());
        sms_request r = make("+8613800000000", "WARNNING:M1-SIM1 over");
        EXPECT_EQ(ops->word[AT_OP_GENERIC](fd, AT_CMD_SEND_SMS, &r, 0), 0);
        EXPECT_EQ(modem.seen(), "AT+CMGF=1\rAT+CMGS=\"+8613800000000\"\rWARNNING:M1-SIM1 over\x1a");
    }
    {
        ModemDouble modem(pty.master(), true);
        sms_request r = make("110", "x");
        EXPECT_EQ(ops->word[AT_OP_GENERIC](fd, AT_CMD_SEND_SMS, &r, 0), -1);
    }
    // Refused before anything reaches the port.
    sms_request bad = make("1\"2", "x");
    EXPECT_EQ(ops->word[AT_OP_GENERIC](fd, AT_CMD_SEND_SMS, &bad, 0), -1);
    EXPECT_EQ(ops->word[AT_OP_GENERIC](fd, 99, &bad, 0), -1);
    ::close(fd);
}

TEST(ModemOps, PhoneAndTextChecks)
{
    struct {
        const char* phone;
        bool ok;
    } phones[] = {{"110", true},        {"+8613800000000", true}, {"", false},
                  {"+", false},         {"12a", false},           {"1+2", false},
                  {"1234567890123456", false}, {"+12345678901234", true}};
    for (const auto& p : phones) EXPECT_EQ(sms_phone_ok(p.phone), p.ok) << p.phone;
    EXPECT_TRUE(sms_text_ok("limit reached, 100% used"));
    for (const char* t : {"a\rb", "a\"b", "a\x1a", "a\x1b"}) EXPECT_FALSE(sms_text_ok(t));
}

TEST(ModemOps, PortLockAndActionQueue)
{
    rtest::PrivateRoot root;
    root.enter();
    EXPECT_EQ(at_actlock("/dev/ttyUSB2"), 0);
    EXPECT_TRUE(root.exists("/tmp/.atlock_ttyUSB2"));
    // Another process waits for the lock.
    int fd = ::open(root.path("/tmp/.atlock_ttyUSB2").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(at_actunlock("/dev/ttyUSB2"), 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_EQ(at_actunlock("/dev/ttyUSB2"), -1);

    EXPECT_EQ(addAction("*wan"), 0);
    EXPECT_EQ(addAction("a\nb"), -1);
    EXPECT_EQ(root.read_file("/tmp/.rc_actions"), "*wan\n");
    EXPECT_EQ(root.commands().back(), "addAction *wan");
    root.leave();
}

}  // namespace
