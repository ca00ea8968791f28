#include "common/platform/buf_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int buf_to_file(const char* path, const char* text)
{
    if (!path || !path[0] || !text) {
        errno = EINVAL;
        return -1;
    }
    const std::string tmp = std::string(path) + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t len = std::strlen(text), done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int saved = errno;
    if (::close(fd) != 0 && done == len) {
        saved = errno;
        done = len + 1;
    }
    if (done != len || ::rename(tmp.c_str(), path) != 0) {
        if (done == len) saved = errno;
        ::unlink(tmp.c_str());
        errno = saved ? saved : EIO;
        return -1;
    }
    return 0;
}
