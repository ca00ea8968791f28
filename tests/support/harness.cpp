/*
 * Gives a test a throwaway root directory, runs programs inside it and plays the far end of their
 * serial line and sockets. The directory travels in ROUTER_ROOT: store calls and started programs
 * receive it, and the process scan reads it back from /proc to find what still runs under that
 * root. Stopping a program uses that scan, so its root must still exist then. Waits for exact byte
 * counts, log text and files fix one deadline at the start and poll until it passes.
 */
#include "tests/support/harness.h"

#include "common/platform/nvram.h"
#include "common/platform/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace rtest {

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point deadline_after(int ms) { return clock_type::now() + std::chrono::milliseconds(ms); }

// Never negative, because poll() takes a negative timeout as no limit; a passed deadline gives 0,
// which still reports data that is ready.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Tests the condition before the clock, so it runs at least once, even with a timeout of 0, and
// once more after the last sleep.
template <typename Pred>
bool poll_until(int timeout_ms, Pred pred)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until fd is readable; false on timeout.
bool wait_readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or error also counts as an event, so true means that a read will not block,
        // not that bytes are there.
        return r > 0;
    }
}

// One deadline covers all n bytes, not each piece. On timeout, end of stream or error the result
// is false and out keeps what did arrive.
bool read_exact_fd(int fd, bytes& out, size_t n, int timeout_ms)
{
    out.clear();
    auto deadline = deadline_after(timeout_ms);
    while (out.size() < n) {
        if (!wait_readable(fd, ms_left(deadline))) return false;
        uint8_t buf[4096];
        // Asks for no more than is missing, so later bytes stay queued for the next call: n = 5000
        // asks for 4096 and then, if those came in full, 904.
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t r = ::read(fd, buf, want);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        out.insert(out.end(), buf, buf + r);
    }
    return true;
}

bool write_all_fd(int fd, const uint8_t* p, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // The pty master is non-blocking, so a full buffer gives EAGAIN; poll() then sleeps up to
        // a second for room instead of spinning.
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pf = {fd, POLLOUT, 0};
            ::poll(&pf, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// /proc shows the environment a process got at its exec, as NUL-separated entries; a later
// setenv() is not visible here. Empty when the process is gone, unreadable or has no such entry.
std::string environ_root_of(int pid)
{
    std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    size_t pos = 0;
    while (pos < env.size()) {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        std::string_view e(env.data() + pos, end - pos);
        if (e.substr(0, 12) == "ROUTER_ROOT=") {
            std::string v(e.substr(12));
            while (v.size() > 1 && v.back() == '/') v.pop_back();
            return v;
        }
        pos = end + 1;
    }
    return {};
}

int loopback_socket(int type, int* port_out)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port_out = ntohs(a.sin_port);
    return fd;
}

}  // namespace

bytes to_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }
std::string to_string(const bytes& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------- PrivateRoot

PrivateRoot::PrivateRoot()
{
    // A TMPDIR of 39 characters still counts and gives a root of 39 + 10 = 49, which leaves 58 of
    // the 107 bytes for the socket's own path.
    const char* tmp = std::getenv("TMPDIR");
    // Short: the root prefixes local socket paths, which are limited to 107 bytes.
    std::string tmpl = std::string(tmp && tmp[0] && std::strlen(tmp) < 40 ? tmp : "/tmp") + "/rr.XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs a writable copy ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    dir_ = buf.data();
    for (const char* d : {"/tmp", "/etc", "/var/log", "/var/run", "/bin", "/dev", "/prog"})
        std::filesystem::create_directories(dir_ + d);
}

// Processes die first, since a live one could create files while the tree is being removed.
// ROUTER_KEEP_ROOT starting with 1 leaves the directory for inspection.
PrivateRoot::~PrivateRoot()
{
    kill_all();
    if (entered_) leave();
    const char* keep = std::getenv("ROUTER_KEEP_ROOT");
    if (!(keep && keep[0] == '1')) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string PrivateRoot::path(std::string_view abs) const
{
    std::string p = dir_;
    if (abs.empty() || abs.front() != '/') p += '/';
    p.append(abs);
    return p;
}

void PrivateRoot::enter()
{
    ::setenv("ROUTER_ROOT", dir_.c_str(), 1);
    router_root_reset_for_tests();
    entered_ = true;
}

void PrivateRoot::leave()
{
    ::unsetenv("ROUTER_ROOT");
    router_root_reset_for_tests();
    entered_ = false;
}

// Runs the store operation in a child under this root, so the test process's
// own root (or none) is never touched.
int PrivateRoot::store_call(bool persistent, const std::string& key, const std::string* value, std::string* out)
{
    int pfd[2];
    if (::pipe(pfd) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The child changes only its own copy of the environment, and reports a read value through the
    // pipe and success through its exit status.
    if (pid == 0) {
        ::close(pfd[0]);
        ::setenv("ROUTER_ROOT", dir_.c_str(), 1);
        router_root_reset_for_tests();
        int rc = 0;
        if (value) {
            rc = persistent ? ::nvram_set(key.c_str(), value->c_str()) : ::nvtmp_set(key.c_str(), value->c_str());
        } else {
            const char* v = persistent ? ::nvram_safe_get(key.c_str()) : ::nvtmp_safe_get(key.c_str());
            write_all_fd(pfd[1], reinterpret_cast<const uint8_t*>(v), std::strlen(v));
        }
        ::close(pfd[1]);
        // _exit() skips the exit handlers, static destructors and stdio buffers inherited from the
        // test process, which belong to the parent.
        _exit(rc == 0 ? 0 : 1);
    }
    ::close(pfd[1]);
    // Drained before waitpid(): with a value larger than the pipe's buffer the child would block
    // in its write and never exit. End of file comes only because the parent closed its own write
    // end above.
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pfd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(pfd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = got;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int PrivateRoot::nvram_set(const std::string& key, const std::string& value) { return store_call(true, key, &value, nullptr); }
int PrivateRoot::nvtmp_set(const std::string& key, const std::string& value) { return store_call(false, key, &value, nullptr); }
std::string PrivateRoot::nvram_get(const std::string& key)
{
    std::string v;
    store_call(true, key, nullptr, &v);
    return v;
}
std::string PrivateRoot::nvtmp_get(const std::string& key)
{
    std::string v;
    store_call(false, key, nullptr, &v);
    return v;
}

void PrivateRoot::write_file(std::string_view abs, std::string_view content, int mode)
{
    const std::string p = path(abs);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const std::string tmp = p + ".tmp-harness";
    {
        // The inner scope closes, and so flushes, the stream before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(tmp.c_str(), static_cast<mode_t>(mode));
    ::rename(tmp.c_str(), p.c_str());
}

std::string PrivateRoot::read_file(std::string_view abs) const { return slurp(path(abs)); }

bool PrivateRoot::exists(std::string_view abs) const
{
    struct stat st;
    return ::stat(path(abs).c_str(), &st) == 0;
}

void PrivateRoot::add_standin(const std::string& name, std::string_view script_body)
{
    // A shell line from sysprintf runs with the private bin as its only PATH;
    // the stand-in itself gets the host's tools back.
    std::string text = "#!/bin/sh\nPATH=${ROUTER_HOST_PATH:-$PATH}\n";
    text.append(script_body);
    if (text.back() != '\n') text += '\n';
    write_file("/bin/" + name, text, 0755);
}

void PrivateRoot::allow_host_tool(const std::string& name)
{
    // Resolved here, to an absolute path outside the root, so the stand-in
    // can never run itself again.
    std::string found;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path && path[0] ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        if (d.empty() || d.rfind(dir_, 0) == 0) continue;
        std::string c = d + "/" + name;
        if (::access(c.c_str(), X_OK) == 0) {
            found = c;
            break;
        }
    }
    if (found.empty()) found = "/usr/bin/" + name;
    // For sed in /usr/bin this gives exec '/usr/bin/sed' "$@"; exec hands the shell's own process
    // to the tool, so exit status and signals pass through.
    add_standin(name, "exec '" + found + "' \"$@\"\n");
}

void PrivateRoot::set_rc_action(int action) { write_file("/tmp/.rc_action", std::to_string(action) + "\n"); }
void PrivateRoot::set_wan_up(bool up) { write_file("/tmp/.wan_up", up ? "1\n" : "0\n"); }

std::vector<std::string> PrivateRoot::commands() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file("/var/log/commands"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string PrivateRoot::messages() const { return read_file("/var/log/messages"); }

// Each try reads the whole log again, so a line from before the call also matches; a repeated
// event needs text that tells it apart.
bool PrivateRoot::wait_log(std::string_view needle, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return messages().find(needle) != std::string::npos; });
}

bool PrivateRoot::wait_log_regex(const std::string& pattern, int timeout_ms) const
{
    const std::regex re(pattern);
    return poll_until(timeout_ms, [&] { return std::regex_search(messages(), re); });
}

bool PrivateRoot::wait_command(std::string_view needle, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return read_file("/var/log/commands").find(needle) != std::string::npos; });
}

bool PrivateRoot::wait_file(std::string_view abs, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return exists(abs); });
}

// Goes by the ROUTER_ROOT each process was started with, so daemons that changed parent, group or
// session are found too. The caller is left out because kill_all() kills whatever is listed.
std::vector<int> PrivateRoot::processes() const
{
    std::vector<int> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    const int self = ::getpid();
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == self) continue;
        if (environ_root_of(static_cast<int>(pid)) == dir_) pids.push_back(static_cast<int>(pid));
    }
    ::closedir(d);
    return pids;
}

void PrivateRoot::kill_all()
{
    // Daemons fork away from their starter; a few passes catch a process that
    // forks while we look.  A process in the middle of an exec may briefly
    // not show its environment, so one empty look is not the end.
    int empty_looks = 0;
    for (int pass = 0; pass < 6; ++pass) {
        auto pids = processes();
        if (pids.empty()) {
            if (++empty_looks == 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        for (int pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A second sweep reaps children that were still dying in the first; for processes that are
        // not our children waitpid() just fails.
        for (int pid : pids) ::waitpid(pid, nullptr, WNOHANG);
    }
}

// ---------------------------------------------------------------- Pty

Pty::Pty()
{
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) std::abort();
    master_ = m;
    // Held open for the object's life: on Linux, reads from the master fail with EIO once no slave
    // descriptor is open, so a program may close and reopen its port.
    slave_keep_ = s;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_keep_, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (::ttyname_r(s, name, sizeof name) == 0) slave_path_ = name;
    // Raw from the start: no echo or line editing before the program sets
    // the line up itself.
    struct termios t;
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    if (master_ >= 0) ::close(master_);
    if (slave_keep_ >= 0) ::close(slave_keep_);
}

bool Pty::write(const bytes& b) { return write_all_fd(master_, b.data(), b.size()); }

bool Pty::read_exact(bytes& out, size_t n, int timeout_ms) { return read_exact_fd(master_, out, n, timeout_ms); }

bytes Pty::read_for(int timeout_ms)
{
    bytes out;
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        int left = ms_left(deadline);
        // Without the check for 0 a steady sender would keep the loop alive, since poll() with no
        // time left still finds data.
        if (left <= 0 || !wait_readable(master_, left)) break;
        uint8_t buf[4096];
        ssize_t r = ::read(master_, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// ---------------------------------------------------------------- sockets

Conn::~Conn() { close(); }

// Takes over the descriptor and leaves the source at -1, so only one of the two closes it; the
// check keeps self-assignment from closing the socket.
Conn& Conn::operator=(Conn&& o) noexcept
{
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Conn::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// MSG_NOSIGNAL makes a vanished peer a failed send instead of a SIGPIPE that would end the test
// process. The call blocks once the buffers are full, so large sends need a reader running at the
// same time.
bool Conn::send(const bytes& b)
{
    const uint8_t* p = b.data();
    size_t len = b.size();
    while (len > 0) {
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool Conn::read_exact(bytes& out, size_t n, int timeout_ms) { return read_exact_fd(fd_, out, n, timeout_ms); }

bytes Conn::read_some(int timeout_ms)
{
    bytes out;
    if (!wait_readable(fd_, timeout_ms)) return out;
    uint8_t buf[65536];
    ssize_t r;
    do {
        r = ::recv(fd_, buf, sizeof buf, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) out.assign(buf, buf + r);
    return out;
}

// Throws away data still queued on the way to the end of stream, so read what matters first. A
// reset connection counts as closed too.
bool Conn::closed(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (!wait_readable(fd_, ms_left(deadline))) return false;
        uint8_t buf[4096];
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
    }
}

TcpListener::TcpListener()
{
    fd_ = loopback_socket(SOCK_STREAM, &port_);
    if (fd_ < 0 || ::listen(fd_, 16) != 0) std::abort();
}

TcpListener::~TcpListener()
{
    if (fd_ >= 0) ::close(fd_);
}

Conn TcpListener::accept(int timeout_ms)
{
    if (!wait_readable(fd_, timeout_ms)) return Conn();
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return Conn(c);
}

Conn tcp_connect(int port, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // After a failed connect() a socket's state is unspecified, so each try gets a new one.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Conn(fd);
        ::close(fd);
        // The program may not be listening yet.
        if (ms_left(deadline) <= 0) return Conn();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The port is released again before returning, not reserved, so hand it to the program soon. 0
// when no socket could be made.
int free_tcp_port()
{
    int port = 0;
    int fd = loopback_socket(SOCK_STREAM, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

int free_udp_port()
{
    int port = 0;
    int fd = loopback_socket(SOCK_DGRAM, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

UdpPeer::UdpPeer()
{
    fd_ = loopback_socket(SOCK_DGRAM, &port_);
    if (fd_ < 0) std::abort();
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::send_to(int port, const bytes& b)
{
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ssize_t n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n == static_cast<ssize_t>(b.size());
}

// One datagram a call, with room for the largest. On timeout from_port stays as it was; an empty
// datagram also gives no bytes but does set it.
bytes UdpPeer::recv(int timeout_ms, int* from_port)
{
    bytes out;
    if (!wait_readable(fd_, timeout_ms)) return out;
    uint8_t buf[65536];
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (r > 0) out.assign(buf, buf + r);
    if (from_port) *from_port = ntohs(a.sin_port);
    return out;
}

// ---------------------------------------------------------------- programs

std::string binary_path(const std::string& name)
{
    std::string dir;
    if (const char* e = std::getenv("ROUTER_BINARY_DIR"); e && e[0]) dir = e;
#ifdef ROUTER_BINARY_DIR
    if (dir.empty()) dir = ROUTER_BINARY_DIR;
#endif
    // With dir /b and name foo the tries are /b/foo/foo, /b/common/foo, then /b/foo.
    for (const std::string& c : {dir + "/" + name + "/" + name, dir + "/common/" + name, dir + "/" + name}) {
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    return dir + "/" + name + "/" + name;
}

Program::Program(PrivateRoot& root, std::string binary) : root_(root), binary_(std::move(binary)) {}

Program::~Program() { stop(); }

Program& Program::args(std::vector<std::string> a)
{
    args_ = std::move(a);
    return *this;
}

Program& Program::argv0(std::string name)
{
    argv0_ = std::move(name);
    return *this;
}

Program& Program::env(const std::string& key, const std::string& value)
{
    env_[key] = value;
    return *this;
}

namespace {
// e_machine of an ELF file; -1 for anything else (scripts, missing files).
int elf_machine(const std::string& path)
{
    unsigned char h[20];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, h, sizeof h);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "\x7f" "ELF", 4) != 0) return -1;
    // Byte 5 is 2 for big-endian files; the machine number sits at offset 18 in that byte order.
    // Bytes 3E 00 in a little-endian file give 0x003E = 62.
    return h[5] == 2 ? (h[18] << 8 | h[19]) : (h[18] | h[19] << 8);
}

// The exec wrapper is for the project's own (cross-built) programs; the
// machine's tools (/bin/sh, sleep, ...) run natively.
bool needs_wrapper(const std::string& binary)
{
    static const int native = elf_machine("/bin/sh");
    int m = elf_machine(binary);
    return m >= 0 && m != native;
}
}  // namespace

Program& Program::wrapped(bool on)
{
    force_wrap_ = on ? 1 : 0;
    return *this;
}

// The argument and environment arrays are built before fork(), so the child need not allocate:
// another thread could have held the allocator's lock at that moment. False when an earlier run is
// not reaped yet or fork() fails; a failed exec shows later as exit status 127.
bool Program::start()
{
    if (pid_ > 0 && !reaped_) return false;
    static int serial = 0;
    // The serial number keeps outputs apart: if the first start is /bin/sh it writes sh.1.stdout,
    // and the next start of it sh.2.stdout.
    const std::string base = std::filesystem::path(binary_).filename().string() + "." + std::to_string(++serial);
    out_path_ = root_.path("/var/log/" + base + ".stdout");
    err_path_ = root_.path("/var/log/" + base + ".stderr");

    std::vector<std::string> argv;
    std::string exec_path = binary_;
    const char* wrapper = std::getenv("ROUTER_EXEC_WRAPPER");
    const bool wrap = wrapper && wrapper[0] && (force_wrap_ < 0 ? needs_wrapper(binary_) : force_wrap_ == 1);
    if (wrap) {
        std::istringstream ws(wrapper);
        for (std::string w; ws >> w;) argv.push_back(w);
        std::string target = binary_;
        if (!argv0_.empty()) {
            // The emulator passes the path it runs as argv[0]: run a link
            // with the wanted name.
            target = root_.path("/prog/" + argv0_);
            std::error_code ec;
            // A link left by an earlier start would make create_symlink() fail. The link's target
            // is absolute because a relative one would be resolved from /prog.
            std::filesystem::remove(target, ec);
            std::filesystem::create_symlink(std::filesystem::absolute(binary_), target, ec);
        }
        argv.push_back(target);
        exec_path = argv.front();
    } else {
        argv.push_back(argv0_.empty() ? binary_ : argv0_);
    }
    for (const auto& a : args_) argv.push_back(a);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string_view ev(*e);
        std::string_view key = ev.substr(0, ev.find('='));
        if (key == "ROUTER_ROOT" || env_.count(std::string(key))) continue;
        envs.emplace_back(ev);
    }
    envs.push_back("ROUTER_ROOT=" + root_.dir());
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);

    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    const bool search = wrap && exec_path.find('/') == std::string::npos;

    pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child first becomes leader of a new session and group whose id is its own pid; stop()
    // signals that group.
    if (pid == 0) {
        ::setsid();
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close_range(3, ~0U, 0);
        // Ignored signals and the blocked mask survive an exec, so whatever the test runner set is
        // undone here. The calls for SIGKILL and SIGSTOP just fail, as those two cannot be
        // changed.
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (search)
            ::execvpe(exec_path.c_str(), av.data(), ev.data());
        else
            ::execve(exec_path.c_str(), av.data(), ev.data());
        _exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    status_ = 0;
    return true;
}

bool Program::running()
{
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // As in the shell: exit 7 gives 7, death by SIGKILL gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// After a timeout *status is left alone. A program never started counts as finished.
bool Program::wait_exit(int timeout_ms, int* status)
{
    bool done = poll_until(timeout_ms, [&] { return !running(); });
    if (done && status) *status = status_;
    return done;
}

void Program::stop()
{
    if (pid_ <= 0) return;
    if (!reaped_) {
        // While the child is not reaped its pid cannot be reused, so its
        // process group is safe to signal; forked daemons stay in that group.
        ::killpg(pid_, SIGTERM);
        // WNOWAIT sees the exit without reaping, so the pid stays taken for the signals below.
        // si_pid stays 0 while nothing has exited, though waitid() returns 0 then too.
        auto exited = [&] {
            siginfo_t si{};
            return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
        };
        if (!poll_until(2000, exited)) ::killpg(pid_, SIGKILL);
        poll_until(5000, exited);
        ::killpg(pid_, SIGKILL);
        // Reaped only after the last group signal, which catches members that outlived their
        // leader.
        wait_exit(5000);
    }
    // The starter is gone (a daemon's parent exits at once): what is left of
    // its group is found by the root in its environment, never by the bare
    // group id, which the system may have handed out again.
    for (int pass = 0; pass < 5; ++pass) {
        bool any = false;
        for (int p : root_.processes()) {
            // The group picks out this program's processes among others under the same root; a
            // daemon that left the group remains for PrivateRoot::kill_all().
            if (::getpgid(p) != pid_) continue;
            ::kill(p, SIGKILL);
            any = true;
        }
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Program::out() const { return slurp(out_path_); }
std::string Program::err() const { return slurp(err_path_); }

}  // namespace rtest
