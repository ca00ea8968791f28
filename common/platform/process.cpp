// Folders are read through the 64-bit directory interface: 32-bit readdir
// fails on the large offsets some file systems give.
#define _FILE_OFFSET_BITS 64
#include "common/platform/process.h"

#include "common/platform/atomic_file.h"
#include "common/platform/command.h"
#include "common/platform/paths.h"
#include "common/platform/procfs.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The arguments of process pid joined by blanks; false when it has none
// (a kernel thread, a zombie) or is gone.
bool command_line(long pid, std::string& out)
{
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    size_t len = static_cast<size_t>(n);
    while (len && buf[len - 1] == '\0') --len;
    out.assign(buf, len);
    for (char& c : out)
        if (c == '\0') c = ' ';
    return true;
}

// Calls fn(pid, command line) for every process this one may see whose
// command line passes `want` (tested first: reading another process's
// environment costs more than its command line).
void for_each_process(const std::function<bool(const std::string&)>& want,
                      const std::function<void(int, const std::string&)>& fn)
{
    DIR* d = ::opendir("/proc");
    if (!d) return;
    const long self = ::getpid();
    std::string cmd;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == self) continue;
        if (!command_line(pid, cmd) || !want(cmd)) continue;
        if (router_private_root() && !router_same_root(static_cast<int>(pid))) continue;
        fn(static_cast<int>(pid), cmd);
    }
    ::closedir(d);
}

std::string first_arg_base(const std::string& cmd)
{
    std::string arg0 = cmd.substr(0, cmd.find(' '));
    size_t slash = arg0.rfind('/');
    return slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
}

}  // namespace

extern "C" {

int count_processes(const char* text)
{
    if (!text || !text[0]) return 0;
    int n = 0;
    for_each_process([&](const std::string& cmd) { return cmd.find(text) != std::string::npos; },
                     [&](int, const std::string&) { ++n; });
    return n;
}

int killall(const char* name, int sig)
{
    if (!name || !name[0]) return 0;
    if (router_private_root()) {
        const char* abbrev = sig > 0 ? sigabbrev_np(sig) : nullptr;
        router_record_command(std::string("killall -") + (abbrev ? abbrev : std::to_string(sig)) + " " + name);
    }
    int n = 0;
    for_each_process([&](const std::string& cmd) { return first_arg_base(cmd) == name; },
                     [&](int pid, const std::string&) { n += ::kill(pid, sig) == 0; });
    return n;
}

int stop_process_string(const char* name, const char* text)
{
    if (!text || !text[0]) return 0;
    if (router_private_root())
        router_record_command(std::string("stop_process_string ") + (name ? name : "") + " " + text);
    int n = 0;
    for_each_process([&](const std::string& cmd) { return cmd.find(text) != std::string::npos; },
                     [&](int pid, const std::string&) { n += ::kill(pid, SIGKILL) == 0; });
    return n;
}

int eval_nowait(const char* const argv[])
{
    if (!argv || !argv[0] || !argv[0][0]) return -1;
    std::string standin;
    if (!command_standin(argv, &standin)) return 0;
    return command_spawn(standin.empty() ? nullptr : standin.c_str(), const_cast<char* const*>(argv),
                         nullptr, -1);
}

int eval_detached(const char* const argv[])
{
    if (!argv || !argv[0] || !argv[0][0]) return -1;
    std::string standin;
    if (!command_standin(argv, &standin)) return 0;
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The middle process: output to /dev/null, start the command and
        // leave at once, so the command's parent becomes init.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(1);
        pid_t pid = command_spawn(standin.empty() ? nullptr : standin.c_str(), const_cast<char* const*>(argv),
                                  nullptr, -1);
        ::_exit(pid < 0 ? 1 : 0);
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == ECHILD ? 0 : -1;  // reaped by the kernel (SIGCHLD ignored)
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int start_process_run(const char* name)
{
    if (!name || !name[0] || std::strchr(name, '/')) return -1;
    long up = proc_uptime_seconds();
    if (up < 0) return -1;
    const std::string dir = router_path("/tmp/runtm");
    ::mkdir(dir.c_str(), 0755);
    return atomic_write_file(dir + "/" + name, std::to_string(up) + "\n", 0644, false);
}

}  // extern "C"
