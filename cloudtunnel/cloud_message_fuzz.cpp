// Whatever the cloud sends on an open channel, through the message loop and
// its handlers, with one session open to a local socket.
#include "cloudtunnel/fake_channel.h"
#include "cloudtunnel/proxy.h"

#include "tests/support/fuzz_root.h"

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <string>

namespace {
struct Rig {
    FakeChannel ch;
    CloudChannelOps ops = FakeChannel::ops(true);
    RemoteAccessModuleInfo mod;
    RemoteProxyInfo p;
    int local[2] = {-1, -1};
    Rig()
    {
        FakeChannel::current() = &ch;
        initRemoteProxyResource(&p, &mod, &ops);
        p.conn = &ch;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char pattern[] = "/tmp/ctmsgfuzzXXXXXX";
    static bool rooted = rtest::fuzz_private_root(pattern);
    static Rig* rig = new Rig;
    if (!rooted || size == 0)
        return 0;
    RemoteProxyInfo* p = &rig->p;
    p->state = CLOUD_CHANNEL_CONNECTED;
    if (getSessionNumFromTable(&p->sessions) == 0) {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rig->local);
        fcntl(rig->local[0], F_SETFL, O_NONBLOCK);
        addOneSessionToTable(&p->sessions, "abcdefghijABCDEFGHIJ0123456789", rig->local[0], nullptr);
    }
    // The input is one or more messages, cut at each 0xff byte.
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t cut = in.find('\xff', start);
        if (cut == std::string::npos)
            cut = in.size();
        rig->ch.in.push_back(in.substr(start, cut - start));
        start = cut + 1;
    }
    cloudDataProc(p);
    rig->ch.in.clear();
    rig->ch.out.clear();
    resetRAbuffer(&p->recv);
    if (getRABufferReadLen(&p->recv) != 0)
        __builtin_trap();
    // Keep the local end from filling up; a released session is made anew.
    char buf[65536];
    while (rig->local[1] >= 0 && recv(rig->local[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (getSessionNumFromTable(&p->sessions) == 0 && rig->local[1] >= 0) {
        close(rig->local[1]);
        rig->local[1] = -1;
    }
    // Sessions the input may have asked for are not kept between inputs.
    if (getSessionNumFromTable(&p->sessions) > 1) {
        releaseAllSessionFromTable(&p->sessions);
        close(rig->local[1]);
        rig->local[1] = -1;
    }
    return 0;
}
