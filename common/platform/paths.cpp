/*
 * Places absolute paths below an optional private root and does the file work tied to it. The root
 * is read from the environment on first use and then kept in one static string, which the path
 * functions consult. A recorded command is escaped, mapped to its log path and appended, and
 * missing folders are created only after a first open fails.
 */
#include "common/platform/paths.h"

#include <cstdlib>

namespace {
std::string read_root_env()
{
    const char* r = std::getenv("ROUTER_ROOT");
    std::string s = r ? r : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
std::string& root_storage()
{
    static std::string root = read_root_env();
    return root;
}
}  // namespace

const std::string& router_root() { return root_storage(); }

// Assigns into the same string, so references handed out by router_root() stay valid but show the
// new root.
void router_root_reset_for_tests() { root_storage() = read_root_env(); }

bool router_private_root() { return !router_root().empty(); }

std::string router_path(std::string_view abs_path)
{
    if (!router_private_root() || abs_path.empty() || abs_path.front() != '/')
        return std::string(abs_path);
    std::string p = router_root();
    p.append(abs_path);
    return p;
}

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int router_make_parent_dirs(const std::string& path)
{
    const std::string& root = router_root();
    size_t slash = path.rfind('/');
    // The byte after the prefix must be '/': with root /tmp/r, /tmp/r2/f shares the prefix but
    // lies outside. A file directly in the root is refused too, as there is no folder to make.
    if (root.empty() || slash == std::string::npos || path.compare(0, root.size(), root) != 0 ||
        (path.size() > root.size() && path[root.size()] != '/') || slash <= root.size() ||
        path.find("/../") != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    // One folder at a time below the root; the root itself must exist.
    for (size_t i = root.size() + 1; i <= slash; ++i) {
        // With root /r and path /r/a/b/f this makes /r/a at i = 4, then /r/a/b at i = 6.
        if (i != slash && path[i] != '/') continue;
        std::string dir = path.substr(0, i);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    // mkdir also gives EEXIST for a plain file, so the last component is checked to be a
    // directory.
    struct stat st;
    if (::stat(path.substr(0, slash).c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int router_append_file(const std::string& path, std::string_view text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && router_make_parent_dirs(path) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // Saved first because close() may change errno.
    int saved = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno, so EIO stands for it; the bytes already written stay in the
        // file.
        errno = n < 0 ? saved : EIO;
        return -1;
    }
    return 0;
}

void router_record_command(std::string_view line)
{
    if (!router_private_root()) return;
    static const char hex[] = "0123456789abcdef";
    std::string rec;
    rec.reserve(line.size() + 1);
    for (unsigned char c : line) {
        switch (c) {
        case '\n': rec += "\\n"; break;
        case '\r': rec += "\\r"; break;
        case '\t': rec += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                rec += "\\x";
                rec += hex[c >> 4];
                rec += hex[c & 15];
            } else {
                rec += static_cast<char>(c);
            }
        }
    }
    rec += '\n';
    router_append_file(router_path("/var/log/commands"), rec);
}

std::string router_root_of(int pid)
{
    if (pid <= 0) return {};
    std::string path = "/proc/" + std::to_string(pid) + "/environ";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string env;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        env.append(buf, static_cast<size_t>(n));
        if (env.size() > (1u << 20)) break;
    }
    ::close(fd);
    // Trailing slashes trimmed, as router_root() reads it.
    size_t pos = 0;
    while (pos < env.size()) {
        size_t end = env.find('\0', pos);
        // Text cut off before its NUL still counts as an entry.
        if (end == std::string::npos) end = env.size();
        std::string_view entry(env.data() + pos, end - pos);
        if (entry.substr(0, 12) == "ROUTER_ROOT=") {
            std::string_view val = entry.substr(12);
            while (val.size() > 1 && val.back() == '/') val.remove_suffix(1);
            return std::string(val);
        }
        pos = end + 1;
    }
    return {};
}

bool router_same_root(int pid)
{
    // Since this process's root is non-empty here, the "" returned for an unreadable process never
    // matches.
    return router_private_root() && pid > 0 && router_root_of(pid) == router_root();
}
