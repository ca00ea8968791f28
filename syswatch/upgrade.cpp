#include "upgrade.h"

#include "common/platform/atomic_file.h"
#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/sleep.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {
constexpr unsigned kGraceSeconds = 30;

// An uploaded image is a regular file; anything else under the name (a FIFO
// would block the open, and every later run with it) is no image.
bool image_present(const std::string& image)
{
    int fd = ::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// The cron entry as it was, to put back when the flash fails.
struct cron_entry {
    bool saved = false;
    std::string text;
    mode_t mode = 0644;
};

cron_entry take_cron_entry(const std::string& path)
{
    cron_entry e;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536) {
            e.mode = st.st_mode & 07777;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) e.text.append(buf, static_cast<size_t>(n));
            e.saved = n == 0;
        }
        ::close(fd);
    }
    ::unlink(path.c_str());
    return e;
}

}  // namespace

int checkupgrade()
{
    const std::string image = router_path("/tmp/firmware.bin");
    if (!image_present(image)) return 0;

    // No further cron runs while the image is written.
    const std::string cron = router_path("/tmp/cron.d/syswatch");
    const cron_entry entry = take_cron_entry(cron);
    std::fprintf(stderr, "found firmware upgrade, flashing now, but we will wait for another 30 seconds\n");
    router_sleep(kGraceSeconds);
    const char* const write_argv[] = {"write", image.c_str(), "linux", nullptr};
    int rc = _eval(write_argv);
    if (rc != 0) {
        // A failed write is no reason to restart into a half-written image.
        std::fprintf(stderr, "flashing failed (%d), not rebooting\n", rc);
        logmsg(3, "firmware flashing failed (%d)", rc);
        // The later runs still kick the watchdog and keep the daemons.
        if (entry.saved && atomic_write_file(cron, entry.text, entry.mode, false) != 0)
            logmsg(3, "cron entry not restored");
        return 1;
    }
    std::fprintf(stderr, "done. rebooting now\n");
    const char* const init_argv[] = {"killall", "-3", "init", nullptr};
    _eval(init_argv);
    return 1;
}
