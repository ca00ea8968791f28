// ICMP echo and UDP traceroute probes.
#include "redial/probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/sock.h"
#include "common/platform/unique_fd.h"

namespace {

void put32h(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16h(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint16_t get16h(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint16_t get16n(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put_time(uint8_t* p, const timeval& t)
{
    // Two 32-bit values, whatever the width of the host's time_t.
    put32h(p, static_cast<uint32_t>(t.tv_sec));
    put32h(p + 4, static_cast<uint32_t>(t.tv_usec));
}

// Resolve a dotted address or a name to its first IPv4 address.
bool resolve(const char* host, sockaddr_in* to)
{
    int err = 0;
    return sock_resolve(host, 0, to, &err) >= 0;
}

void bind_device(int fd, const char* device)
{
    char opt[36] = {};
    std::snprintf(opt, sizeof opt, "%.15s", device);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, opt, sizeof opt) < 0)
        logmsg(4, "can't bind to interface");
}

// Waits until fd is readable or the deadline (monotonic ms) passes: 1, 0.
int wait_readable(int fd, uint32_t deadline)
{
    for (;;) {
        // The signed difference stays right when the 32-bit millisecond counter wraps: with a
        // deadline of 5 and a clock of 0xFFFFFFFB, 10 ms are left.
        int left = static_cast<int32_t>(deadline - clock_now_ms());
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r > 0) return 1;
        // A signal leads to another round with the time left worked out anew; a poll that ran out
        // of time leaves through the check above.
        if (r < 0 && errno != EINTR) return 0;
    }
}

}  // namespace

// One's complement sum of 16-bit words in host order. Stored back in host order it gives the right
// bytes on either kind of host: 08 00 alone sums to 0x0008 on a little-endian one, and the result
// 0xFFF7 is stored as F7 FF. The packet's checksum field must be zero beforehand.
uint16_t inet_cksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += get16h(data + i);
    // An odd last byte counts as the first byte in memory of a word padded with zero.
    if (len & 1) {
        uint16_t last = 0;
        std::memcpy(&last, data + len - 1, 1);
        sum += last;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// ident and seq go in host order: the other end sends them back unchanged, and ping_reply_parse
// reads them the same way.
void ping_build(uint8_t (&out)[PING_PACKET], uint16_t ident, uint16_t seq, const timeval& sent)
{
    std::memset(out, 0, sizeof out);
    out[0] = 8;
    put16h(out + 4, ident);
    put16h(out + 6, seq);
    put_time(out + 8, sent);
    // The data starts at byte 8 of the packet, so out[16] is data byte 8 and holds 8, the rule
    // ping_reply_report checks replies against.
    for (int k = 0; k < PING_PACKET - 16; ++k) out[16 + k] = static_cast<uint8_t>(8 + k);
    // Last, because the sum covers all the bytes above and needs its own field still zero.
    put16h(out + 2, inet_cksum(out, sizeof out));
}

// pkt starts at the IP header, as a raw IPv4 socket delivers it. seq and icmp_off are set only
// when 1 is returned.
int ping_reply_parse(const uint8_t* pkt, size_t len, uint16_t ident, uint16_t* seq, size_t* icmp_off)
{
    if (len < 20 || len < static_cast<size_t>(PING_PACKET)) return 0;
    // The header length is given in 32-bit words: 5 means 20 bytes, and 15 means 60, of which 40
    // are options.
    size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (hl < 20 || len < hl + 8) return 0;
    const uint8_t* icmp = pkt + hl;
    if (icmp[0] != 0) return 0;  // echo reply only
    // A raw ICMP socket also receives replies meant for other processes; the identifier sorts them
    // out.
    if (get16h(icmp + 4) != ident) return 0;
    *seq = get16h(icmp + 6);
    *icmp_off = hl;
    return 1;
}

namespace {

// An address of an option list; dotted only: the probe never waits on a
// name server for what a reply carries.
void put_addr(char (&out)[INET_ADDRSTRLEN], const uint8_t* p)
{
    if (!::inet_ntop(AF_INET, p, out, sizeof out)) out[0] = '\0';
}

// End and NOP are single bytes; the other kinds carry their whole length, kind byte included, in
// the second byte.
constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptRr = 7, kOptLsrr = 131;

}  // namespace

void ping_reply_report(const uint8_t* pkt, size_t len, size_t icmp_off, ping_route_memory& rr, FILE* out)
{
    if (icmp_off < 20 || icmp_off > len) return;
    // The data after the ICMP header: 8 bytes of send time, then the pattern
    // (data byte i holds i).
    const uint8_t* data = pkt + icmp_off + 8;
    // Without the test, a packet that ends within the ICMP header would wrap the unsigned
    // difference to a huge length.
    size_t have = len >= icmp_off + 8 ? len - icmp_off - 8 : 0;
    size_t datalen = have < static_cast<size_t>(PING_PACKET - 8) ? have : static_cast<size_t>(PING_PACKET - 8);
    for (size_t i = 8; i < datalen; ++i) {
        if (data[i] == static_cast<uint8_t>(i)) continue;
        logmsg(6, "wrong data byte #%d should be 0x%x but was 0x%x", static_cast<int>(i), static_cast<unsigned>(i),
               data[i]);
        for (size_t j = 8; j < datalen; ++j) {
            if (j % 32 == 0) logmsg(6, "\t");
            logmsg(6, "%x ", data[j]);
        }
        break;
    }

    // Options of the reply's IP header.
    const uint8_t* opt = pkt + 20;
    size_t left = icmp_off - 20;
    char addr[INET_ADDRSTRLEN];
    while (left > 0) {
        uint8_t kind = opt[0];
        if (kind == kOptEnd) break;
        if (kind == kOptNop) {
            logmsg(6, "NOP");
            ++opt;
            --left;
            continue;
        }
        // A length under 2 ends the list too: with 0 the loop would not move on.
        if (left < 2 || opt[1] < 2 || opt[1] > left) break;  // a length past the header ends the list
        size_t olen = opt[1];
        if (kind == kOptRr && olen >= 3) {
            // The pointer (1-based) names the next free slot: the bytes
            // before it hold the route recorded so far.
            size_t ptr = opt[2];
            // Pointer 12 in a 39-byte option gives end 11 and used 8, two addresses. A pointer
            // below 4 means none yet, and one past the option is held to its length.
            size_t end = ptr < 4 ? 3 : (ptr - 1 < olen ? ptr - 1 : olen);
            size_t used = end > 3 ? (end - 3) / 4 * 4 : 0;
            if (used > 0) {
                // An IP header has at most 40 bytes of options, 3 of them ahead of the addresses
                // here, so used is at most 36 and rr.route has to hold that much.
                if (static_cast<int>(used) == rr.len && std::memcmp(opt + 3, rr.route, used) == 0) {
                    std::fprintf(out, "\t(same route)");
                } else {
                    rr.len = static_cast<int>(used);
                    std::memcpy(rr.route, opt + 3, used);
                    std::fprintf(out, "\nRR: ");
                    for (size_t k = 0; k < used; k += 4) {
                        put_addr(addr, opt + 3 + k);
                        std::fprintf(out, "\t%s", addr);
                    }
                }
                std::fprintf(out, "\n");
                std::fflush(out);
            }
        } else if (kind == kOptLsrr && olen >= 3) {
            logmsg(6, "LSRR: ");
            for (size_t k = 3; k + 4 <= olen; k += 4) {
                put_addr(addr, opt + k);
                logmsg(6, "\t%s", addr);
            }
        } else {
            logmsg(4, "unknown option %x", kind);
        }
        opt += olen;
        left -= olen;
    }
}

// Builds IPv4 header, UDP header and data. Header checksum and source address stay zero, and the
// Linux kernel fills them in under IP_HDRINCL. ident is the source port and TRACERT_PORT + seq the
// destination port, the pair tracert_answer_parse looks for.
void tracert_build(uint8_t (&out)[TRACERT_PACKET], uint32_t dst_be, uint16_t ident, int seq, int ttl,
                   const timeval& sent)
{
    std::memset(out, 0, sizeof out);
    out[0] = 0x45;
    put16h(out + 2, TRACERT_PACKET);  // host order: raw IPv4 with IP_HDRINCL takes it so
    uint16_t id = static_cast<uint16_t>(ident + seq);
    out[4] = static_cast<uint8_t>(id >> 8);
    out[5] = static_cast<uint8_t>(id);
    out[8] = static_cast<uint8_t>(ttl);
    out[9] = 17;
    std::memcpy(out + 16, &dst_be, 4);
    out[20] = static_cast<uint8_t>(ident >> 8);
    out[21] = static_cast<uint8_t>(ident);
    uint16_t dport = static_cast<uint16_t>(TRACERT_PORT + seq);
    out[22] = static_cast<uint8_t>(dport >> 8);
    out[23] = static_cast<uint8_t>(dport);
    // UDP length 20: 8 of header, then sequence number, TTL, two zero bytes and eight of time. The
    // UDP checksum stays zero, which IPv4 reads as not computed.
    out[25] = 20;
    out[28] = static_cast<uint8_t>(seq);
    out[29] = static_cast<uint8_t>(ttl);
    put_time(out + 32, sent);
}

// Matches an ICMP error to its probe through the datagram the error quotes. type, code and ttl are
// set only when 1 is returned; ttl is that of the answer itself, not of the quoted probe.
int tracert_answer_parse(const uint8_t* pkt, size_t len, uint16_t ident, int seq, int* type, int* code,
                         int* ttl)
{
    if (len < 20) return 0;
    size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (hl < 20 || len < hl + 8) return 0;
    const uint8_t* icmp = pkt + hl;
    int t = icmp[0], c = icmp[1];
    if (!((t == 11 && c == 0) || t == 3)) return 0;
    const uint8_t* inner = icmp + 8;
    size_t rest = len - hl - 8;
    if (rest < 20) return 0;
    size_t ihl = static_cast<size_t>(inner[0] & 0x0F) * 4;
    if (ihl < 20 || rest < ihl + 12 || inner[9] != 17) return 0;
    const uint8_t* udp = inner + ihl;
    // The destination port differs from probe to probe, so a late answer to the previous one does
    // not match.
    if (get16n(udp) != ident || get16n(udp + 2) != static_cast<uint16_t>(TRACERT_PORT + seq)) return 0;
    *type = t;
    *code = c;
    *ttl = pkt[8];
    return 1;
}

double deltaT(const timeval& t1, const timeval& t2)
{
    return static_cast<double>(t2.tv_sec - t1.tv_sec) * 1000.0 +
           static_cast<double>(t2.tv_usec - t1.tv_usec) / 1000.0;
}

int create_icmp_socket()
{
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        if (errno == EPERM)
            logmsg(4, "permission denied. (are you root?)");
        else
            logmsg(4, "cant create raw socket 2");
        return -1;
    }
    return fd;
}

// Returns 1 at the first matching reply, -1 when the address of src_iface cannot be read, and 0
// for no reply or another failure. interval is in seconds.
int kpline_ping(const char* src_iface, const char* device, int npackets, int interval, const char* host)
{
    if (!device || npackets <= 0 || interval <= 0 || !host || !*host) {
        logmsg(4, "illegal parameter\n");
        return 0;
    }
    unique_fd s(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!s) {
        if (errno == EPERM)
            std::fprintf(stderr, "ping: ping must run as root\n");
        else
            std::perror("ping: socket");
        return 0;
    }
    // The raw socket is all the privilege the probe needs: run the rest as
    // the real user (a no-op for the root daemon).
    if (::setuid(::getuid()) != 0) return 0;
    sockaddr_in to{};
    if (!resolve(host, &to)) {
        logmsg(4, "icmp:unknown host %s\n", host);
        return 0;
    }
    if (src_iface) {
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", src_iface);
        if (::ioctl(s.get(), SIOCGIFADDR, &ifr) < 0) {
            std::perror("create socket error!\n");
            return -1;
        }
        sockaddr_in src{};
        std::memcpy(&src, &ifr.ifr_addr, sizeof src);
        src.sin_port = 0;
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    bind_device(s.get(), device);
    uint16_t ident = static_cast<uint16_t>(::getpid());
    int on = 1, rcvbuf = 49152;
    ::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // poll can report a packet that recv then does not find; on a non-blocking socket that recv
    // returns at once and the deadline still holds.
    if (::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK) < 0) {
        logmsg(4, "icmp:set non-block sock fail\n");
        return 0;
    }

    int ntransmitted = 0, nreceived = 0;
    // One bit for each of 1024 sequence numbers: 1030 falls on 6, that is byte 0, bit 6.
    uint8_t seen[1024 / 8] = {};
    ping_route_memory route;
    auto pinger = [&] {
        uint16_t seq = static_cast<uint16_t>(ntransmitted++);
        // The bit may be left from 1024 packets ago, and a reply to this packet would then pass
        // for a duplicate.
        seen[(seq % 1024) / 8] &= static_cast<uint8_t>(~(1u << (seq % 8)));
        timeval now;
        ::gettimeofday(&now, nullptr);  // the stamp travels in the packet only
        uint8_t pkt[PING_PACKET];
        ping_build(pkt, ident, seq, now);
        ssize_t n = ::sendto(s.get(), pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A failed send is logged and still counts as transmitted, so the loop keeps to its
        // schedule.
        if (n != PING_PACKET) logmsg(6, "ping: wrote %s %d chars, ret=%d errno %d", host, PING_PACKET,
                                     static_cast<int>(n), errno);
    };
    pinger();
    uint32_t next = clock_now_ms() + static_cast<uint32_t>(interval) * 1000u;
    // With npackets 3 and interval 2, probes go out at 0, 2 and 4 seconds. At 6 seconds a fourth
    // send takes the count past npackets and ends the loop, so the first three have had their full
    // interval.
    for (;;) {
        if (wait_readable(s.get(), next)) {
            uint8_t pkt[192];
            ssize_t n = ::recv(s.get(), pkt, sizeof pkt, 0);
            if (n < 0 && errno == EINTR) logmsg(6, "interrupt by int\n");
            uint16_t seq;
            size_t off;
            if (n > 0 && ping_reply_parse(pkt, static_cast<size_t>(n), ident, &seq, &off)) {
                uint8_t bit = static_cast<uint8_t>(1u << (seq % 8));
                if (!(seen[(seq % 1024) / 8] & bit)) {
                    seen[(seq % 1024) / 8] |= bit;
                    ++nreceived;
                }
                ping_reply_report(pkt, static_cast<size_t>(n), off, route, stdout);
            }
        } else {
            pinger();
            next += static_cast<uint32_t>(interval) * 1000u;
        }
        if (nreceived > 0) return 1;
        if (ntransmitted > npackets) return 0;
    }
}

// a and b are checked for range and not used further; the plan of probes comes from the TRACERT_
// constants.
int kpline_tracert(const char* iface, int a, int b, const char* host)
{
    if (!iface || !host || a < 1 || b < 1) {
        logmsg(4, "kpline_rt:invalid argu\r\n");
        return 0;
    }
    return tracert_run(iface, host, TRACERT_WAIT_MS);
}

// Tests whether anything answers rather than tracing the path: the TTL counts down, and the first
// router or host to give a usable answer ends the run with 1.
int tracert_run(const char* iface, const char* host, int wait_ms)
{
    if (!iface || !host || wait_ms < 1) return 0;
    sockaddr_in to{};
    if (!resolve(host, &to)) {
        logmsg(4, "rt:unknown host %s\n", host);
        return 0;
    }
    char dotted[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
    logmsg(6, "rt:%s[%s]\n", host, dotted);
    unique_fd snd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!snd) {
        logmsg(4, "cant not create raw socket");
        return 0;
    }
    int buf = TRACERT_PACKET, on = 1;
    if (::setsockopt(snd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) < 0) logmsg(4, "SO_SNDBUF");
    if (::setsockopt(snd.get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0) logmsg(4, "IP_HDRINCL");
    unique_fd rcv(create_icmp_socket());
    if (!rcv) {
        logmsg(4, "create icmp sock fail\n");
        return 0;
    }
    bind_device(rcv.get(), iface);
    // Serves as the UDP source port too, and the top bit keeps it at 32768 or above: process 1234
    // gives 34002.
    uint16_t ident = static_cast<uint16_t>(::getpid() | 0x8000);
    // The whole probe never takes longer than its plan with every wait used
    // up: an answer that restarts a wait cannot hold the caller beyond it.
    const uint32_t plan_end = clock_now_ms() + static_cast<uint32_t>(TRACERT_PROBES) * static_cast<uint32_t>(wait_ms);
    auto capped = [plan_end](uint32_t deadline) {
        return static_cast<int32_t>(deadline - plan_end) > 0 ? plan_end : deadline;
    };
    int seq = 0;
    for (int ttl = TRACERT_FIRST_TTL; ttl >= TRACERT_LAST_TTL; --ttl) {
        for (int probe = 0; probe < TRACERT_PER_TTL; ++probe) {
            ++seq;
            timeval start;
            ::gettimeofday(&start, nullptr);
            uint8_t pkt[TRACERT_PACKET];
            tracert_build(pkt, to.sin_addr.s_addr, ident, seq, ttl, start);
            if (::sendto(snd.get(), pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                TRACERT_PACKET)
                logmsg(4, "rt:sendto fail\n");
            if (static_cast<int32_t>(clock_now_ms() - plan_end) >= 0) return 0;
            uint32_t deadline = capped(clock_now_ms() + static_cast<uint32_t>(wait_ms));
            while (wait_readable(rcv.get(), deadline)) {
                uint8_t ans[512];
                ssize_t n = ::recv(rcv.get(), ans, sizeof ans, 0);
                if (n <= 0) break;
                int type, code, attl;
                // ICMP traffic that does not belong to this probe leaves the deadline as it is.
                if (!tracert_answer_parse(ans, static_cast<size_t>(n), ident, seq, &type, &code, &attl))
                    continue;
                timeval got;
                ::gettimeofday(&got, nullptr);
                logmsg(6, "%2d-->%g\n", ttl, deltaT(start, got));
                // A router on the way dropped the probe and its answer came back, so the link
                // carries traffic both ways.
                if (type == 11) return 1;
                if (code == 2) {
                    std::printf(" !P");
                    return 1;
                }
                // Port unreachable normally comes from the target itself: the probe arrived and
                // nothing listens there.
                if (code == 3) {
                    if (attl <= 1) std::printf(" !");
                    return 1;
                }
                if (code == 4) {
                    std::printf(" !F");
                    return 1;
                }
                // Network or host unreachable and the remaining codes do not count as success, so
                // there is no return here and the wait goes on.
                if (code == 0) std::printf(" !N");
                if (code == 1) std::printf(" !H");
                if (code == 5) std::printf(" !S");
                // The same probe waits again, within the plan.
                deadline = capped(clock_now_ms() + static_cast<uint32_t>(wait_ms));
            }
        }
    }
    return 0;
}
