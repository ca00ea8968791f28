// Modem settings-key names and serial line set-up.
#include "common/platform/modem.h"

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// Words of the modem_keys record that the programs read.  The second modem's
// keys carry the prefix "modem2_".  Words not named here still get a unique,
// harmless name ("modem_w<n>" / "modem2_w<n>") so that no caller ever reads a
// store with a NULL key.
//   7  volatile  modem identity text (IMEI)
//   10 volatile  signal level, compatible scale (dtu_compat_mode "1")
//   11 volatile  signal level
//   18 volatile  network text (operator / access technology)
//   28 persistent dial user name, SIM 1     35 the same, SIM 2
//   29 persistent dial password, SIM 1      36 the same, SIM 2
//   32 persistent access point name, SIM 1  39 the same, SIM 2
struct named_word {
    int index;
    const char* suffix;
};
constexpr named_word kNamed[] = {
    {7, "imei"},     {10, "csq_compat"}, {11, "csq"},      {18, "nettype"},
    {28, "username"}, {29, "passwd"},    {32, "apn"},      {35, "sim2_username"},
    {36, "sim2_passwd"}, {39, "sim2_apn"},
};

struct modem_record {
    char names[MODEM_KEYS_WORDS][32];
    const char* word[MODEM_KEYS_WORDS];
};

modem_record make_record(const char* prefix)
{
    modem_record r{};
    for (int i = 0; i < MODEM_KEYS_WORDS; ++i) {
        const char* suffix = nullptr;
        for (const auto& n : kNamed)
            if (n.index == i) suffix = n.suffix;
        if (suffix)
            std::snprintf(r.names[i], sizeof r.names[i], "%s_%s", prefix, suffix);
        else
            std::snprintf(r.names[i], sizeof r.names[i], "%s_w%d", prefix, i);
        r.word[i] = r.names[i];
    }
    return r;
}

speed_t speed_of(int baud)
{
    switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

}  // namespace

const char* const* at_wmstring(int index)
{
    static const modem_record first = make_record("modem");
    static const modem_record second = make_record("modem2");
    return index == 1 ? second.word : first.word;
}

int serial_baud_from_code(int code)
{
    switch (code) {
    case 4: return 2400;
    case 5: return 4800;
    case 6: return 9600;
    case 7: return 19200;
    case 8: return 38400;
    case 9: return 57600;
    default: return 115200;
    }
}

int serial_databits_from_code(int code)
{
    switch (code) {
    case 2: return 7;
    case 3: return 6;
    case 4: return 5;
    default: return 8;
    }
}

int serial_stopbits_from_code(int code) { return code == 2 ? 2 : 1; }
int serial_parity_from_code(int code) { return code == 2 ? 1 : code == 3 ? 2 : 0; }
int serial_flow_from_code(int code) { return code == 2 ? 1 : code == 3 ? 2 : 0; }

int at_make_termios(struct termios* tio, int baud, int flow, int parity, int databits, int stopbits)
{
    const speed_t speed = speed_of(baud);
    if (!tio || speed == 0 || flow < 0 || flow > 2 || parity < 0 || parity > 2 || databits < 5 || databits > 8 ||
        stopbits < 1 || stopbits > 2) {
        errno = EINVAL;
        return -1;
    }
    ::cfmakeraw(tio);
    tio->c_cflag |= CLOCAL | CREAD;
    tio->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio->c_cflag |= databits == 5 ? CS5 : databits == 6 ? CS6 : databits == 7 ? CS7 : CS8;
    if (parity == 1) tio->c_cflag |= PARENB | PARODD;
    if (parity == 2) tio->c_cflag |= PARENB;
    if (stopbits == 2) tio->c_cflag |= CSTOPB;
    tio->c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    if (parity != 0) tio->c_iflag |= INPCK;
    if (flow == 1) tio->c_cflag |= CRTSCTS;
    if (flow == 2) tio->c_iflag |= IXON | IXOFF;
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
    if (::cfsetispeed(tio, speed) != 0 || ::cfsetospeed(tio, speed) != 0) return -1;
    return 0;
}

// `last` is accepted for the callers' sake and not used: every caller passes 0.
int at_setup_tty(int fd, int baud, int flow, int parity, int databits, int stopbits, int /*last*/)
{
    struct termios tio;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (::tcgetattr(fd, &tio) != 0) return -1;
    if (at_make_termios(&tio, baud, flow, parity, databits, stopbits) != 0) return -1;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return -1;
    ::tcflush(fd, TCIOFLUSH);
    return 0;
}

#include <string>

#include "common/platform/nvram.h"
#include "common/platform/rc.h"

int get3GControlDevice(int index)
{
    if (index < 0 || index > 1) return -2;
    std::string dev = nvtmp_safe_get(at_wmstring(index)[4]);
    if (!dev.empty() && ::access(dev.c_str(), F_OK) == 0) return 0;
    char key[32];
    std::snprintf(key, sizeof key, "modem%d_loading", index + 1);
    return nvtmp_match(key, "1") ? -1 : -2;
}

void rmmod_3GControlDevice(void)
{
    const char* option[] = {"rmmod", "option", nullptr};
    const char* wwan[] = {"rmmod", "usb_wwan", nullptr};
    _eval(option);
    _eval(wwan);
}
