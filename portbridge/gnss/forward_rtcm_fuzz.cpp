// A serial chunk through the RTCM forwarder, with a listener standing in for
// the GNSS service that checks every message it gets is one whole frame with
// a valid CRC.
#include "common/platform/crc24q.h"
#include "gnss/forward.h"

#include "common/platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "tests/support/fuzz_root.h"

namespace {

// Any broken rule aborts, which the fuzzer reports as a crash. An empty stream passes, since a
// chunk without valid frames still opens and closes a connection.
void check_stream(const std::vector<uint8_t>& s)
{
    size_t i = 0;
    while (i < s.size()) {
        // Ten bytes is the smallest message: 4 of type, 3 of header, no payload, 3 of CRC. Testing
        // the size first keeps the indexing behind it inside the vector.
        if (s.size() - i < 10 || s[i] != 3 || s[i + 1] || s[i + 2] || s[i + 3] || s[i + 4] != 0xD3) std::abort();
        const size_t payload = (s[i + 5] & 3u) << 8 | s[i + 6];
        if (s.size() - i < payload + 10) std::abort();
        const uint8_t* f = s.data() + i + 4;
        const uint32_t want = static_cast<uint32_t>(f[payload + 3]) << 16 | f[payload + 4] << 8 | f[payload + 5];
        if (crc24q(f, static_cast<int>(payload + 3)) != want) std::abort();
        i += payload + 10;
    }
}

void serve(int lfd)
{
    for (;;) {
        const int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        ssize_t r;
        while ((r = ::read(c, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + r);
        ::close(c);
        // The forwarder does not wait for this check, so a bad stream may abort while a later
        // input is already running.
        check_stream(got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Root and listener are set up on the first input and shared by all later ones. Listening
    // starts before the thread does, so an early connect waits in the backlog instead of failing.
    static const bool once = [] {
        static char root[] = "/tmp/rtcmfuzzXXXXXX";
        if (!rtest::fuzz_private_root(root)) return false;
        const std::string path = router_path("/tmp/dodtu");
        const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) return false;
        std::thread(serve, lfd).detach();
        return true;
    }();
    // After a failed setup no input is tried.
    if (!once) return 0;
    const int len = size > 4096 ? 4096 : static_cast<int>(size);
    dtu_forward_rtcm(data, len);
    return 0;
}
