// The serial ports of an instance: which ports it owns, their line settings,
// and the downlink mode in which one accepted TCP connection stands in for
// port 1.
#include "core/serial.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/sock.h"
#include "common/platform/tblst.h"
#include "core/instance.h"
#include "core/link.h"


namespace {

void idle_forever()
{
    for (;;) pause();
}

// Port 1 reads the keys without a digit, port 2 the keys with the digit 1.
int port_setting(const char* base, int index)
{
    char key[48];
    if (index == 0)
        snprintf(key, sizeof key, "%s", base);
    else
        snprintf(key, sizeof key, "%s%d", base, index);
    return nvram_int(key);
}

void clear_records()
{
    for (int i = 0; i < DTU_MAX_SERIAL; i++) {
        dtu_serial& s = dtu_self().serials[i];
        memset(&s, 0, sizeof s);
        s.port = i + 1;
        s.fd = -1;
    }
}

}  // namespace

void (*dtu_serial_idle)() = idle_forever;

int dtu_serial_chunk_limit(const dtu_serial& s)
{
    if (s.trans) return DTU_SERIAL_RXBUF;
    return static_cast<uint32_t>(s.mtu) <= DTU_SERIAL_RXBUF ? s.mtu : DTU_SERIAL_RXBUF;
}

int dtu_serial_open()
{
    char list[128];
    snprintf(list, sizeof list, "%s", nvtmp_safe_get("serial_data"));
    // One field more than allowed, so that a third device is seen and refused.
    char* devs[DTU_MAX_SERIAL + 1] = {};
    int count = list[0] ? tblst_item_fields(list, devs, DTU_MAX_SERIAL + 1) : 0;
    if (count < 1 || count > DTU_MAX_SERIAL) {
        logmsg(3, "Serial num %d err", count);
        return -1;
    }

    clear_records();
    int owner2 = nvram_int("dtu_ser1en");
    bool opened = false;
    for (int i = 0; i < count; i++) {
        dtu_serial& s = dtu_self().serials[i];
        const char* path = devs[i] ? devs[i] : "";
        if (!*path) continue;
        const bool owned = i == 0 ? dtu_self().inst == 1 : owner2 == dtu_self().inst;
        if (strlen(path) >= sizeof s.dev) {
            // A cut path would name another device: the owner refuses it
            // like a missing one; the other instance leaves it alone.
            if (!owned) continue;
            logmsg(3, "Cannot open %s: %d", path, ENAMETOOLONG);
            return -1;
        }
        snprintf(s.dev, sizeof s.dev, "%s", path);
        if (!owned) continue;

        int baud = serial_baud_from_code(port_setting("dtu_baudrate", i));
        int databits = serial_databits_from_code(port_setting("dtu_databit", i));
        int stopbits = serial_stopbits_from_code(port_setting("dtu_stopbit", i));
        int parity = serial_parity_from_code(port_setting("dtu_parity", i));
        int flow = serial_flow_from_code(port_setting("dtu_flowctrl", i));
        s.inval = port_setting("dtu_inval", i);
        s.mtu = port_setting("dtu_mtu", i);

        s.txsize = DTU_SERIAL_RING;
        s.txbuf = static_cast<uint8_t*>(malloc(static_cast<size_t>(s.txsize)));
        if (!s.txbuf) {
            s.txsize = 0;
            logmsg(3, "Memory err");
            return -1;
        }
        // The path goes to open() only: it comes from the settings store.
        s.fd = open(s.dev, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (s.fd < 0) {
            logmsg(3, "Cannot open %s: %d", s.dev, errno);
            free(s.txbuf);
            s.txbuf = nullptr;
            s.txsize = 0;
            return -1;
        }
        logmsg(6, "%s: %d/D%d/S%d/P%d/F%d", s.dev, baud, databits, stopbits, parity, flow);
        at_setup_tty(s.fd, baud, flow, parity, databits, stopbits, 0);
        tcflow(s.fd, TCOOFF);
        tcflow(s.fd, TCOON);
        opened = true;
    }

    std::string line = "Seial INIT: ";
    for (const dtu_serial& s : dtu_self().serials) {
        if (s.dev[0]) line += s.dev;
        if (s.fd >= 0) line += "(used)";
        line += " ";
    }
    logmsg(5, "%s", line.c_str());

    if (!opened) dtu_serial_idle();
    return 0;
}

void dtu_serial_close_all()
{
    for (dtu_serial& s : dtu_self().serials) {
        dtu_serial_log_drops(s);
        free(s.txbuf);
        s.txbuf = nullptr;
        s.txsize = 0;
        s.txhead = s.txtail = 0;
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
        s.rxlen = 0;
    }
}

int downlink_server_open()
{
    static const sock_texts texts = {
        .socket = {"Down link Server errno %d", "Down link Server err"},
        .reuseaddr = {"Down link Reuseaddr errno %d", "Down link Reuseaddr err"},
        .bind = {"Down link Bind errno %d", "Down link Bind err"},
        .listen = {"Down link Listen errno %d", "Down link Listen err"},
    };
    int port = nvram_int("dtu_downlink_port");
    // Port 0 lets the system choose, as it always did; a port beyond the
    // range is refused rather than wrapped into another one.
    int fd = sock_listen({.type = SOCK_STREAM, .port = port, .any_port = true, .backlog = 10}, texts);
    if (fd < 0) return -1;
    // Port number 0 and no ring: the byte-counter file shows the
    // connection under port 0.
    clear_records();
    for (dtu_serial& s : dtu_self().serials) {
        s.port = 0;
        s.trans = &tcp_server_trans;
    }
    sysprintf("iptables -D INPUT -p tcp --dport %d -j ACCEPT", port);
    sysprintf("iptables -I INPUT -p tcp --dport %d -j ACCEPT", port);
    logmsg(6, "Down link TCP Server Listen ANY:%d", port);
    set_tcp_keepalive(fd, 0);
    return fd;
}

int downlink_accept(int listen_fd)
{
    static const sock_texts texts = {.accept = {"downlink TCP Server accept errno %d"}};
    sockaddr_in peer{};
    // A peer that stops reading must not stall the loop: writes that the
    // socket cannot take fall to the overflow rule instead of blocking.
    int fd = sock_accept(listen_fd, &peer, true, texts);
    if (fd < 0) return -1;
    dtu_serial& s = dtu_self().serials[0];
    if (s.fd > 0 && s.fd != fd) {
        logmsg(6, "close old fd");
        dtu_loop_forget(s.fd);
        close(s.fd);
    }
    s.fd = fd;
    s.peer = peer;
    s.rxlen = 0;
    // What the peer cannot take at once waits in a ring as on a serial port
    // (the loop then stops reading the links); what was queued for an
    // earlier connection is not for this one.  The ring's pages are touched
    // only as far as it fills.
    if (!s.txbuf) {
        s.txbuf = static_cast<uint8_t*>(malloc(DTU_SERIAL_RING));
        s.txsize = s.txbuf ? DTU_SERIAL_RING : 0;
    }
    s.txhead = s.txtail = 0;
    dtu_serial_log_drops(s);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    logmsg(6, "downlink Connect %s:%d", ip, ntohs(peer.sin_port));
    return 0;
}
