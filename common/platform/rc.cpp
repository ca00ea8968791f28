// Commands, rc actions, signals and the reboot request.
//
// Under a private root (ROUTER_ROOT) nothing here touches the host: commands
// are recorded in $ROUTER_ROOT/var/log/commands and only stand-ins from
// $ROUTER_ROOT/bin run; signals are recorded and reach only processes of the
// same root.
#include "common/platform/rc.h"

#include "common/platform/command.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kCommandMax = 1024;

std::string base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Waits for a child.  A daemon that ignores SIGCHLD has its children reaped
// by the kernel: the status is then lost and the command counts as done.
int wait_child(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == ECHILD) return 0;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// fork + exec and wait; path NULL means search PATH for argv[0].  envp NULL
// keeps this process's environment.
int spawn_wait(const char* path, char* const argv[], char* const envp[])
{
    pid_t pid = command_spawn(path, argv, envp, -1);
    if (pid < 0) return -1;
    return wait_child(pid);
}

// fork + exec with the child's standard output on a pipe, read to the end.
int spawn_read(const char* path, char* const argv[], std::string* out, size_t max)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return -1;
    pid_t pid = command_spawn(path, argv, nullptr, p[1]);
    ::close(p[1]);
    if (pid < 0) {
        ::close(p[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t keep = out->size() < max ? std::min(max - out->size(), static_cast<size_t>(n)) : 0;
        out->append(buf, keep);
    }
    ::close(p[0]);
    int status = wait_child(pid);
    return status == 127 ? -1 : status;
}

// First blank-separated word of a shell line.
std::string first_word(const char* line)
{
    while (*line == ' ' || *line == '\t') ++line;
    size_t n = std::strcspn(line, " \t\n;|&<>");
    return std::string(line, n);
}

int run_shell_line(const char* line)
{
    if (router_private_root()) {
        router_record_command(std::string("sh -c ") + line);
        std::string word = first_word(line);
        if (word.empty() || word.find('/') != std::string::npos) return 0;
        const std::string bin = router_path("/bin");
        if (!command_executable(bin + "/" + word)) return 0;
        // The line runs through the shell, so it keeps its own quoting and
        // redirections, with the private bin as the only PATH: the other
        // commands of a pipeline must have stand-ins too and never reach the
        // host's.  A stand-in finds the host's tools in ROUTER_HOST_PATH.
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "PATH=", 5) != 0 && std::strncmp(*e, "ROUTER_HOST_PATH=", 17) != 0)
                env_store.emplace_back(*e);
        const char* old_path = std::getenv("PATH");
        env_store.push_back("PATH=" + bin);
        env_store.push_back(std::string("ROUTER_HOST_PATH=") + (old_path ? old_path : "/usr/bin:/bin"));
        std::vector<char*> envp;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line), nullptr};
        return spawn_wait("/bin/sh", argv, envp.data());
    }
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line), nullptr};
    return spawn_wait("/bin/sh", argv, nullptr);
}

}  // namespace

extern "C" {

int sysprintf(const char* fmt, ...)
{
    if (!fmt) return -1;
    char line[kCommandMax];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        // A cut command line could do something other than what was meant.
        logmsg(3, "sysprintf: command too long (%d), not run", n);
        return -1;
    }
    return run_shell_line(line);
}

int _eval(const char* const argv[])
{
    if (!argv || !argv[0] || !argv[0][0]) return -1;
    std::string standin;
    if (!command_standin(argv, &standin)) return 0;
    return spawn_wait(standin.empty() ? nullptr : standin.c_str(), const_cast<char* const*>(argv), nullptr);
}

}  // extern "C"

int eval_output(const char* const argv[], std::string* out, size_t max)
{
    if (!out) return -1;
    out->clear();
    if (!argv || !argv[0] || !argv[0][0]) return -1;
    std::string standin;
    if (!command_standin(argv, &standin)) return 0;
    return spawn_read(standin.empty() ? nullptr : standin.c_str(), const_cast<char* const*>(argv), out, max);
}

extern "C" {

int check_action(void)
{
    int fd = ::open(router_path("/tmp/.rc_action").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return std::atoi(buf);
}

void reboot_request(const char* reason)
{
    // Callers give the reason with its "Reboot: " or without it ("Serial Pro
    // boot"); the line carries the prefix exactly once either way.
    if (!reason) reason = "";
    // Both lines are written whatever the log gate is set to: a reboot must
    // never leave an empty log behind.
    if (std::strncmp(reason, "Reboot: ", 8) == 0)
        logmsg_always(4, "%s", reason);
    else
        logmsg_always(4, "Reboot: %s", reason);
    if (check_action()) {
        logmsg_always(4, "Action nothing to do...");
        return;
    }
    sysprintf("startservice run_rc_shutdown");
    static const char* const sync_argv[] = {"sync", nullptr};
    static const char* const event_argv[] = {"event", "1", "1", "15", nullptr};
    _eval(sync_argv);
    _eval(event_argv);
}

int router_kill(int pid, int sig)
{
    if (router_private_root()) {
        const char* abbrev = sig > 0 ? sigabbrev_np(sig) : nullptr;
        std::string name = abbrev ? abbrev : std::to_string(sig);
        router_record_command("kill -" + name + " " + std::to_string(pid));
        if (!router_same_root(pid)) return 0;
    }
    return ::kill(pid, sig);
}

// Under a private root only processes of the same root count, so a test is
// never swayed by what runs on the host.
int pidof(const char* name)
{
    if (!name || !name[0]) return -1;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    int found = -1;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string path = std::string("/proc/") + e->d_name + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';  // argv[0] ends at the first NUL
        if (base_name(buf) != name) continue;
        if (router_private_root() && !router_same_root(static_cast<int>(pid))) continue;
        found = static_cast<int>(pid);
        break;
    }
    ::closedir(d);
    return found;
}

}  // extern "C"
