// The built-in modem operation table: SMS in text mode over the AT port.
#include "common/platform/modem_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/paths.h"

namespace {

bool write_all(int fd, const std::string& s)
{
    size_t off = 0;
    uint32_t start = clock_now_ms();
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (static_cast<uint32_t>(clock_now_ms() - start) > 5000) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

// Reads the modem's answer until one of the wanted texts or an error
// appears, or the wait runs out.  1 found, 0 "ERROR", -1 timeout or failure.
int wait_for(int fd, const char* want, int timeout_ms)
{
    std::string got;
    uint32_t start = clock_now_ms();
    for (;;) {
        if (got.find(want) != std::string::npos) return 1;
        if (got.find("ERROR") != std::string::npos) return 0;
        int left = timeout_ms - static_cast<int>(static_cast<uint32_t>(clock_now_ms() - start));
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            if (got.size() > 4096) got.erase(0, got.size() - 1024);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return -1;
        }
    }
}

int send_sms(int fd, const sms_request* req)
{
    char phone[sizeof req->phone + 1] = {};
    std::memcpy(phone, req->phone, sizeof req->phone);
    char text[sizeof req->text + 1] = {};
    std::memcpy(text, req->text, sizeof req->text);
    if (!sms_phone_ok(phone) || !sms_text_ok(text)) return -1;
    if (!write_all(fd, "AT+CMGF=1\r") || wait_for(fd, "OK", 3000) != 1) return -1;
    if (!write_all(fd, std::string("AT+CMGS=\"") + phone + "\"\r") || wait_for(fd, ">", 5000) != 1)
        return -1;
    if (!write_all(fd, std::string(text) + "\x1a") || wait_for(fd, "+CMGS", 30000) != 1) return -1;
    return 0;
}

int generic_op(int fd, int cmd, void* arg, int /*flags*/)
{
    if (cmd == AT_CMD_SEND_SMS && arg) return send_sms(fd, static_cast<const sms_request*>(arg));
    return -1;
}

constexpr at_ops make_builtin()
{
    at_ops t{};
    t.word[AT_OP_GENERIC] = generic_op;
    return t;
}
constexpr at_ops kBuiltin = make_builtin();

std::mutex g_mu;
const at_ops* g_override[2] = {nullptr, nullptr};

struct port_lock {
    std::string port;
    int fd = -1;
};
port_lock g_locks[4];

std::string lock_path(const char* port)
{
    const char* base = std::strrchr(port, '/');
    base = base ? base + 1 : port;
    return router_path(std::string("/tmp/.atlock_") + base);
}

}  // namespace

const at_ops* at_opfunc_get(int index)
{
    if (index < 0 || index > 1) return nullptr;
    std::lock_guard<std::mutex> lk(g_mu);
    return g_override[index] ? g_override[index] : &kBuiltin;
}

void at_opfunc_set_for_tests(int index, const at_ops* ops)
{
    if (index < 0 || index > 1) return;
    std::lock_guard<std::mutex> lk(g_mu);
    g_override[index] = ops;
}

int at_actlock(const char* port)
{
    if (!port) return -1;
    std::string path = lock_path(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        logmsg(3, "at lock %s error %d", path.c_str(), errno);
        return -1;
    }
    while (::flock(fd, LOCK_EX) < 0) {
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    }
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& l : g_locks) {
        if (l.fd < 0) {
            l.port = port;
            l.fd = fd;
            return 0;
        }
    }
    ::close(fd);  // more ports held at once than any caller needs
    return -1;
}

int at_actunlock(const char* port)
{
    if (!port) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& l : g_locks) {
        if (l.fd >= 0 && l.port == port) {
            ::close(l.fd);  // closing drops the flock
            l.fd = -1;
            l.port.clear();
            return 0;
        }
    }
    return -1;
}

bool sms_phone_ok(const char* phone)
{
    if (!phone) return false;
    const char* p = phone[0] == '+' ? phone + 1 : phone;
    size_t n = std::strlen(p);
    if (n == 0 || std::strlen(phone) > 15) return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

bool sms_text_ok(const char* text)
{
    if (!text) return false;
    for (const char* p = text; *p; ++p)
        if (*p == '\r' || *p == '"' || *p == 0x1a || *p == 0x1b) return false;
    return true;
}
