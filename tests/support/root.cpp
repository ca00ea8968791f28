#include "tests/support/root.h"

#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "tests/support/io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace rtest {

namespace {

// A fresh folder <TMPDIR or /tmp>/rr.XXXXXX.
std::string make_root_dir()
{
    // A TMPDIR that is unset, empty or at least 40 bytes long gives way to /tmp, so the root has
    // at most 39 + 10 = 49 bytes.
    const char* tmp = std::getenv("TMPDIR");
    // Short: the root prefixes local socket paths, which are limited to 107 bytes.
    std::string tmpl = std::string(tmp && tmp[0] && std::strlen(tmp) < 40 ? tmp : "/tmp") + "/rr.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    return buf.data();
}

// Joins by text because the / operator of std::filesystem::path would drop dir when abs is
// absolute. "/tmp/x" and "tmp/x" both give <dir>/tmp/x; an empty abs gives dir with a slash.
std::string below(const std::string& dir, std::string_view abs)
{
    std::string p = dir;
    if (abs.empty() || abs.front() != '/') p += '/';
    p.append(abs);
    return p;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

std::vector<std::string> log_texts(std::string_view messages)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < messages.size()) {
        size_t end = messages.find('\n', pos);
        if (end == std::string_view::npos) end = messages.size();
        std::string_view line = messages.substr(pos, end - pos);
        // Only the first "]: " counts, so a later one stays in the text: "7 toy[1]: hi" has it at
        // index 7 and yields what starts at index 10, "hi". A line without a head is kept whole.
        size_t head = line.find("]: ");
        out.emplace_back(head == std::string_view::npos ? line : line.substr(head + 3));
        pos = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------- ScopedRoot

ScopedRoot::ScopedRoot(std::initializer_list<std::string_view> folders) : dir_(make_root_dir())
{
    for (std::string_view d : folders) std::filesystem::create_directories(path(d));
    // Copied before setenv, which may invalidate the pointer from getenv. If the variable was
    // unset, before_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("ROUTER_ROOT")) before_ = old;
    ::setenv("ROUTER_ROOT", dir_.c_str(), 1);
    router_root_reset_for_tests();
}

ScopedRoot::~ScopedRoot()
{
    if (before_)
        ::setenv("ROUTER_ROOT", before_->c_str(), 1);
    else
        ::unsetenv("ROUTER_ROOT");
    router_root_reset_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ScopedRoot::path(std::string_view abs) const { return below(dir_, abs); }
std::string ScopedRoot::read_file(std::string_view abs) const { return slurp(path(abs)); }
std::string ScopedRoot::messages() const { return read_file("/var/log/messages"); }
std::vector<std::string> ScopedRoot::commands() const { return lines_of(read_file("/var/log/commands")); }

// ---------------------------------------------------------------- PrivateRoot

PrivateRoot::PrivateRoot() : dir_(make_root_dir())
{
    for (const char* d : {"/tmp", "/etc", "/var/log", "/var/run", "/bin", "/dev", "/prog"})
        std::filesystem::create_directories(dir_ + d);
}

PrivateRoot::~PrivateRoot()
{
    // Processes are killed first, as a live one could add files while the folder is being removed.
    kill_all();
    // Only a root that was entered clears ROUTER_ROOT, so a value set by someone else survives.
    if (entered_) leave();
    const char* keep = std::getenv("ROUTER_KEEP_ROOT");
    if (!(keep && keep[0] == '1')) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string PrivateRoot::path(std::string_view abs) const { return below(dir_, abs); }

// Unlike ScopedRoot, this does not remember an earlier ROUTER_ROOT: leave() unsets the variable
// whatever it held before.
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
    // A null value means read, otherwise write. The child shares no memory with the test, so the
    // pipe carries a read value back and the exit code carries the result of a write.
    int pfd[2];
    if (::pipe(pfd) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(pfd[0]);
        ::setenv("ROUTER_ROOT", dir_.c_str(), 1);
        router_root_reset_for_tests();
        int rc = 0;
        if (value) {
            rc = persistent ? ::nvram_set(key.c_str(), value->c_str()) : ::nvtmp_set(key.c_str(), value->c_str());
        } else {
            const char* v = persistent ? ::nvram_safe_get(key.c_str()) : ::nvtmp_safe_get(key.c_str());
            write_all(pfd[1], reinterpret_cast<const uint8_t*>(v), std::strlen(v));
        }
        ::close(pfd[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be printed a second time.
        _exit(rc == 0 ? 0 : 1);
    }
    ::close(pfd[1]);
    // Reads to the end before waiting: a child with more to write than the pipe holds would block,
    // and waitpid would never return.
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
    // exec puts the tool in the shell's place, so the caller sees the tool's own exit status; "$@"
    // keeps arguments with blanks whole.
    add_standin(name, "exec '" + found + "' \"$@\"\n");
}

void PrivateRoot::set_rc_action(int action) { write_file("/tmp/.rc_action", std::to_string(action) + "\n"); }
void PrivateRoot::set_wan_up(bool up) { write_file("/tmp/.wan_up", up ? "1\n" : "0\n"); }

std::vector<std::string> PrivateRoot::commands() const { return lines_of(read_file("/var/log/commands")); }

std::string PrivateRoot::messages() const { return read_file("/var/log/messages"); }

bool PrivateRoot::wait_log(std::string_view needle, int timeout_ms) const
{
    // The log is read again for each try and searched whole, so a line logged before the call
    // counts as well.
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

std::vector<int> PrivateRoot::processes() const
{
    std::vector<int> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    const int self = ::getpid();
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Entries that are not plain positive numbers, such as "self", are passed over. This
        // process is left out so that kill_all() does not kill the test itself.
        if (pid <= 0 || *end || pid == self) continue;
        if (router_root_of(static_cast<int>(pid)) == dir_) pids.push_back(static_cast<int>(pid));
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
    // At most six passes, each sleeping about 20 ms. A pass that finds something does not reset
    // empty_looks, so empty, found, empty ends at the third.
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
        // Gives the killed processes time to die, so that the second waitpid can reap those that
        // are children of this process; for others it fails without effect.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int pid : pids) ::waitpid(pid, nullptr, WNOHANG);
    }
}

}  // namespace rtest
