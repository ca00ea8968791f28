/*
 * Runs a binary as a child with its own session, environment and output files, then watches and
 * ends it. The chained setters only record what start() turns into argument and environment arrays
 * before it forks. running() reaps the child and stores its status, wait_exit() polls running(),
 * and stop(), which the destructor also calls, ends the process group and then hunts for
 * leftovers. pid_, reaped_ and status_ link these calls, and a reaped Program can be started
 * again. The PrivateRoot is held by reference and must outlive the Program.
 */
#include "tests/support/program.h"

#include "tests/support/io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace rtest {

std::string binary_path(const std::string& name)
{
    std::string dir;
    // The environment wins over the built-in directory; an empty variable counts as unset.
    if (const char* e = std::getenv("ROUTER_BINARY_DIR"); e && e[0]) dir = e;
#ifdef ROUTER_BINARY_DIR
    if (dir.empty()) dir = ROUTER_BINARY_DIR;
#endif
    for (const std::string& c : {dir + "/" + name + "/" + name, dir + "/common/" + name, dir + "/" + name}) {
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    // With no executable found the first candidate is returned, so the failure shows up at exec.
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
    // h[5] is the ELF byte order, 2 being big-endian: there bytes 00 08 give 8, while a
    // little-endian file stores the same 8 as 08 00.
    return h[5] == 2 ? (h[18] << 8 | h[19]) : (h[18] | h[19] << 8);
}

// The exec wrapper is for the project's own (cross-built) programs; the
// machine's tools (/bin/sh, sleep, ...) run natively.
bool needs_wrapper(const std::string& binary)
{
    // Static, so /bin/sh is read once per process.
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

bool Program::start()
{
    // A child that has exited still blocks a new start until running(), wait_exit() or stop()
    // reaps it; overwriting pid_ earlier would lose it.
    if (pid_ > 0 && !reaped_) return false;
    static int serial = 0;
    // The counter is shared by all Programs, so each run has its own logs: sh.1.stdout, then
    // sh.2.stdout.
    const std::string base = std::filesystem::path(binary_).filename().string() + "." + std::to_string(++serial);
    out_path_ = root_.path("/var/log/" + base + ".stdout");
    err_path_ = root_.path("/var/log/" + base + ".stderr");

    std::vector<std::string> argv;
    std::string exec_path = binary_;
    const char* wrapper = std::getenv("ROUTER_EXEC_WRAPPER");
    // force_wrap_ is -1 for automatic, 0 for off and 1 for on; even 1 does nothing when the
    // variable is unset or empty.
    const bool wrap = wrapper && wrapper[0] && (force_wrap_ < 0 ? needs_wrapper(binary_) : force_wrap_ == 1);
    if (wrap) {
        std::istringstream ws(wrapper);
        // Splits on whitespace only; quotes have no meaning here.
        for (std::string w; ws >> w;) argv.push_back(w);
        std::string target = binary_;
        if (!argv0_.empty()) {
            // The emulator passes the path it runs as argv[0]: run a link
            // with the wanted name (a name with folders gets them).
            target = root_.path("/prog/" + argv0_);
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
            // A link from an earlier start has to go first, since create_symlink fails on an
            // existing name.
            std::filesystem::remove(target, ec);
            // The target is made absolute because a relative one would be resolved from the link's
            // own folder.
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
        // Skips inherited values that are set below, so the old and new ones do not both reach the
        // program.
        if (key == "ROUTER_ROOT" || env_.count(std::string(key))) continue;
        envs.emplace_back(ev);
    }
    envs.push_back("ROUTER_ROOT=" + root_.dir());
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);

    std::vector<char*> av, ev;
    // These pointers reach into argv and envs, so neither may change from here on. Building them
    // before the fork spares the child any allocation, which could hang on a lock another thread
    // held.
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    // Only a wrapper named without a slash is looked up in PATH.
    const bool search = wrap && exec_path.find('/') == std::string::npos;

    pid_t pid = ::fork();
    if (pid < 0) return false;
    // setsid makes the child leader of a group whose id equals its pid, which stop() relies on for
    // killpg.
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
        // Ignored and blocked signals survive exec; without this reset a program could start out
        // deaf to the SIGTERM from stop().
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (search)
            ::execvpe(exec_path.c_str(), av.data(), ev.data());
        else
            ::execve(exec_path.c_str(), av.data(), ev.data());
        // Seen by the test as exit status 127 when exec fails; 126 above means the output files or
        // /dev/null could not be opened.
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
        // An exit code of 3 is stored as 3, death by SIGKILL (9) as 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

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
        auto exited = [&] {
            // Zeroed because waitid also returns 0 when nothing has exited, leaving si_pid at 0.
            // WNOWAIT leaves the child unreaped, so its pid stays taken.
            siginfo_t si{};
            return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
        };
        if (!poll_until(2000, exited)) ::killpg(pid_, SIGKILL);
        // Group members can outlive their leader, so SIGKILL follows even after a prompt exit, and
        // before wait_exit() reaps the leader and frees its pid.
        poll_until(5000, exited);
        ::killpg(pid_, SIGKILL);
        wait_exit(5000);
    }
    // The starter is gone (a daemon's parent exits at once): what is left of
    // its group is found by the root in its environment, never by the bare
    // group id, which the system may have handed out again.
    for (int pass = 0; pass < 5; ++pass) {
        bool any = false;
        for (int p : root_.processes()) {
            // Spares processes of other groups under the same root.
            if (::getpgid(p) != pid_) continue;
            ::kill(p, SIGKILL);
            any = true;
        }
        // Further passes catch children forked during the walk and give killed ones time to
        // vanish.
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Program::out() const { return slurp(out_path_); }
std::string Program::err() const { return slurp(err_path_); }

}  // namespace rtest
