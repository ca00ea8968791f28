/*
 * Puts the new contents into a hidden temporary file, sets its mode, writes and closes it, then
 * renames it over the target. Until the rename the target is untouched, so a failure before it
 * only has to remove the temporary and hand the first errno to the caller.
 */
#include "common/platform/atomic_file.h"

#include "common/platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        // write() may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/" and "/tmp/a" gives "/tmp".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// tmpl ends in "XXXXXX"; mkostemp fills it in, even when it fails.
int make_temp(std::string& tmpl)
{
    // The second try needs the X's again, since mkostemp refuses a template without them.
    const std::string pattern = tmpl;
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && router_make_parent_dirs(pattern) == 0) {
        tmpl = pattern;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    }
    return fd;
}

}  // namespace

int atomic_write_file(const std::string& path, std::string_view data, mode_t mode, bool durable)
{
    // ".name.XXXXXX" beside the file: the same file system, so rename is atomic.
    std::string dir = folder_of(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";

    int fd = make_temp(tmp);
    if (fd < 0) return -1;
    auto fail = [&]() {
        // close() and unlink() may change errno.
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        return -1;
    };
    // mkostemp creates the file as 0600; fchmod sets the exact mode, whatever the umask.
    if (::fchmod(fd, mode) != 0) return fail();
    if (!write_all(fd, data)) return fail();
    // Synced before the rename, so that the new name cannot reach the disk ahead of its data.
    if (durable && ::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) {
        fd = -1;
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    if (durable) {
        // The rename is a change to the folder, so the folder needs its own sync.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return -1;
        int rc = ::fsync(dfd);
        int saved = errno;
        ::close(dfd);
        errno = saved;
        if (rc != 0) return -1;
    }
    return 0;
}
