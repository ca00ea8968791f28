// Set-up shared by the gateway's fuzz targets: a private root (the link and
// serial writers rewrite status files), the hand-driven clock, serial port 1
// on /dev/null and one gateway client on a non-blocking socket pair whose far
// end is drained after each input.
#pragma once
#include "protocols/mbgw.h"

#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "tests/support/fuzz_root.h"
#include "tests/support/io.h"

struct mbgw_fuzz_rig {
    dtu_link* link = &dtu_self().links[0];
    int peer = -1;

    mbgw_fuzz_rig()
    {
        static char root[] = "/tmp/mbgwfuzzXXXXXX";
        rtest::fuzz_private_root(root);
        clock_manual(true);
        for (dtu_serial& s : dtu_self().serials) s.fd = -1;
        dtu_self().serials[0].port = 1;
        dtu_self().serials[0].fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        connect_client();
    }

    void connect_client()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        if (link->priv) MBGW_stop(link);
        if (link->fd >= 0 && link->active) ::close(link->fd);
        if (peer >= 0) ::close(peer);
        *link = dtu_link{};
        link->active = 1;
        link->link_no = 1;
        link->connecting_fd = -1;
        link->fd = sv[0];
        link->trans = &tcp_server_trans;
        link->proto = &MBGW_ops;
        link->txq_last = -1;
        peer = sv[1];
        MBGW_start(link);
    }

    // Called after every input: drops the answers and any queued requests.
    void reset()
    {
        rtest::drain(peer);
        connect_client();
    }
};
