#include "common/platform/rtc.h"

#include "common/platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const RTC_DEVICE = "/dev/rtc0";

namespace {

bool standin_file_exists(const std::string& suffix)
{
    struct stat st;
    return ::stat((router_path(RTC_DEVICE) + suffix).c_str(), &st) == 0;
}

int standin_read_time(rtc_tm* tm)
{
    FILE* f = std::fopen((router_path(RTC_DEVICE) + ".time").c_str(), "re");
    if (!f) return -1;
    int32_t v[9];
    int got = std::fscanf(f, "%d %d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                          &v[7], &v[8]);
    std::fclose(f);
    // All nine numbers must be read before *tm is written, so a short file leaves the caller's
    // record as it was.
    if (got != 9) return -1;
    *tm = rtc_tm{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
    return 0;
}

int standin_read_reg(uint8_t reg)
{
    FILE* f = std::fopen((router_path(RTC_DEVICE) + ".reg" + std::to_string(reg)).c_str(), "re");
    if (!f) return 0;
    int v = 0;
    if (std::fscanf(f, "%d", &v) != 1) v = 0;
    std::fclose(f);
    return v;
}

// The stand-in clock of a private root (see rtc.h).
int standin_request(rtc_req req, void* arg)
{
    std::string rec = "rtc ";
    switch (req) {
    case RTC_REQ_READ_TIME: rec += "read-time"; break;
    case RTC_REQ_SET_ALARM: {
        const auto* a = static_cast<const rtc_alarm*>(arg);
        rec += "set-alarm " + std::to_string(a->enable) + " " + std::to_string(a->wday) + " " +
               std::to_string(a->mday) + " " + std::to_string(a->hour) + " " + std::to_string(a->min);
        break;
    }
    case RTC_REQ_CLEAR_TIMEOUT_INT: rec += "clear-timeout-int"; break;
    case RTC_REQ_READ_REG: rec += "read-reg " + std::to_string(static_cast<const rtc_reg*>(arg)->reg); break;
    case RTC_REQ_WRITE_REG: {
        const auto* r = static_cast<const rtc_reg*>(arg);
        rec += "write-reg " + std::to_string(r->reg) + " " + std::to_string(r->value);
        break;
    }
    default: rec += "request " + std::to_string(static_cast<unsigned long>(req)); break;
    }
    router_record_command(rec);
    // Checked after the recording, so a request made to fail still shows in the record. Only the
    // file's existence counts, not its content.
    if (standin_file_exists(".fail" + std::to_string(static_cast<unsigned long>(req)))) {
        errno = EIO;
        return -1;
    }
    switch (req) {
    case RTC_REQ_READ_TIME:
        if (standin_read_time(static_cast<rtc_tm*>(arg)) != 0) {
            errno = EIO;
            return -1;
        }
        return 0;
    case RTC_REQ_READ_REG: {
        auto* r = static_cast<rtc_reg*>(arg);
        // Overwrites the register number, which is why the record line had to be built earlier.
        // The number is cut to one byte: 256 in the file reads as 0.
        r->reg = static_cast<uint8_t>(standin_read_reg(r->reg));
        return 0;
    }
    case RTC_REQ_SET_ALARM:
    case RTC_REQ_CLEAR_TIMEOUT_INT:
    case RTC_REQ_WRITE_REG: return 0;
    }
    // Reached by a number outside the enum, such as 3: recorded as "request 3", then refused.
    errno = EINVAL;
    return -1;
}

}  // namespace

int rtc_open()
{
    return ::open(router_path(RTC_DEVICE).c_str(), O_WRONLY | O_CLOEXEC);
}

int rtc_request(int fd, rtc_req req, void* arg)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (router_private_root()) return standin_request(req, arg);
    return ::ioctl(fd, static_cast<unsigned long>(req), arg);
}

int rtc_close(int fd) { return ::close(fd); }
