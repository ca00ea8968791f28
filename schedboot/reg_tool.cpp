/*
 * Turns command-line words into a register number and value, and carries them to the clock driver
 * in one record. A read's answer comes back in that record's first byte, replacing the register
 * number.
 */
#include "reg_tool.h"

#include "messages.h"

#include "common/platform/rtc.h"
#include "common/platform/settings.h"

bool parse_reg_args(int argc, const char* const* argv, reg_args* out)
{
    // A wrong count leaves *out untouched.
    if (argc != 3 && argc != 4) return false;
    out->read = argc == 3;
    out->reg = static_cast<uint8_t>(setting_int(argv[2]));
    out->value = argc == 4 ? static_cast<uint8_t>(setting_int(argv[3])) : 0;
    return true;
}

int schedboot_reg_access(bool read, uint8_t reg, uint8_t value)
{
    QX_MSG("reg %d, value %d\r\n", reg, value);
    int fd = rtc_open();
    if (fd < 0) return -1;
    rtc_reg rec{reg, value};
    // The driver's result is not looked at: the tool shows what it got.
    if (read) {
        rtc_request(fd, RTC_REQ_READ_REG, &rec);
        QX_MSG("get data 0x%x\r\n", rec.reg);
    } else {
        rtc_request(fd, RTC_REQ_WRITE_REG, &rec);
    }
    return rtc_close(fd);
}
