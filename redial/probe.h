// Keep-online probes over raw IPv4 sockets: an ICMP echo probe and a UDP
// traceroute probe that counts an answer from any router on the path.
// Both block for at most their fixed plan and wait with poll() deadlines
// on the monotonic clock; neither touches signals.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

constexpr int PING_PACKET = 64;     // ICMP header + 8 bytes of time + 48 pattern bytes
constexpr int TRACERT_PACKET = 40;  // IPv4 + UDP headers + 12 bytes
constexpr uint16_t TRACERT_PORT = 33434;
// The traceroute plan: three probes for each TTL from 8 down to 3, each
// waiting up to 5 s for its answer.
constexpr int TRACERT_FIRST_TTL = 8;
constexpr int TRACERT_LAST_TTL = 3;
constexpr int TRACERT_PER_TTL = 3;
constexpr int TRACERT_PROBES = (TRACERT_FIRST_TTL - TRACERT_LAST_TTL + 1) * TRACERT_PER_TTL;
constexpr int TRACERT_WAIT_MS = 5000;

// The echo request: type 8, checksum, ident and sequence in host byte
// order, the send time as two 32-bit values in host byte order, pattern
// byte 16 + k = 8 + k.
void ping_build(uint8_t (&out)[PING_PACKET], uint16_t ident, uint16_t seq, const timeval& sent);
// Internet checksum (RFC 1071).
uint16_t inet_cksum(const uint8_t* data, size_t len);

// An IPv4 packet as read from a raw ICMP socket.  Returns 1 for an echo
// reply to ident (its sequence in *seq and the offset of its ICMP header
// in *icmp_off), 0 for anything else; packets shorter than 64 bytes with
// their IP header never count.
int ping_reply_parse(const uint8_t* pkt, size_t len, uint16_t ident, uint16_t* seq, size_t* icmp_off);

// What the echo probe remembers between replies: the last record-route list.
struct ping_route_memory {
    uint8_t route[40];
    int len = -1;  // -1: none seen yet
};

// Reports one echo reply (ping_reply_parse said yes; its ICMP header at
// icmp_off): the first data byte that differs from the pattern, with the data
// after it, and the options of its IP header (NOP, LSRR and unknown options
// to the log, the record-route list to out).  Addresses are shown dotted.
void ping_reply_report(const uint8_t* pkt, size_t len, size_t icmp_off, ping_route_memory& rr, FILE* out);

// The traceroute probe datagram with its own IPv4 header.
void tracert_build(uint8_t (&out)[TRACERT_PACKET], uint32_t dst_be, uint16_t ident, int seq, int ttl,
                   const timeval& sent);
// An ICMP answer to probe `seq`: 1 when it is time exceeded (code 0) or
// destination unreachable quoting our UDP probe, with *type, *code and the
// answer's own TTL set; 0 otherwise.
int tracert_answer_parse(const uint8_t* pkt, size_t len, uint16_t ident, int seq, int* type, int* code,
                         int* ttl);

int create_icmp_socket();
double deltaT(const timeval& t1, const timeval& t2);
int kpline_ping(const char* src_iface, const char* device, int npackets, int interval, const char* host);
int kpline_tracert(const char* iface, int a, int b, const char* host);
// The traceroute plan with wait_ms per probe in place of 5 s (kpline_tracert
// runs it with TRACERT_WAIT_MS; tests with less).  The whole call ends after
// at most TRACERT_PROBES x wait_ms.
int tracert_run(const char* iface, const char* host, int wait_ms);
