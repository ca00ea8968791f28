// The match's packet side, built for user space from the module's own C file.
#include "domain_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A string literal's bytes, zero bytes inside included.
template <size_t N>
Bytes lit(const char (&s)[N]) { return Bytes(s, s + N - 1); }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A DNS message in UDP in IPv4, with the fields a case may want to bend.
struct Datagram {
    Bytes qname = lit("\3www\7example\3com") + Bytes{0};
    uint8_t proto = 17;
    uint16_t sport = 40000;
    uint16_t dport = 53;
    unsigned option_words = 0;   // 32-bit words of IPv4 options
    uint16_t frag = 0;           // flags and fragment offset field
    int udp_len = -1;            // -1: the real length
    int tot_len = -1;            // -1: the real length
    Bytes tail = {0, 1, 0, 1};   // after the name: type and class

    Bytes build() const
    {
        Bytes dns = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
        dns.insert(dns.end(), qname.begin(), qname.end());
        dns.insert(dns.end(), tail.begin(), tail.end());
        const unsigned ihl = 20 + 4 * option_words;
        const unsigned ulen = udp_len >= 0 ? unsigned(udp_len) : unsigned(8 + dns.size());
        const unsigned tlen = tot_len >= 0 ? unsigned(tot_len) : unsigned(ihl + 8 + dns.size());
        Bytes p(ihl, 0);
        p[0] = uint8_t(0x40 | (ihl / 4));
        p[2] = uint8_t(tlen >> 8); p[3] = uint8_t(tlen);
        p[6] = uint8_t(frag >> 8); p[7] = uint8_t(frag);
        p[8] = 64; p[9] = proto;
        for (unsigned i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
        Bytes udp = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
                     uint8_t(ulen >> 8), uint8_t(ulen), 0, 0};
        return p + udp + dns;
    }
};

domain_match_info rule(const std::string& wire, int len = -2)
{
    domain_match_info info{};
    std::memcpy(info.name, wire.data(), wire.size());
    info.len = len == -2 ? int(wire.size()) : len;
    return info;
}

// Runs the match over an exact-size heap copy, so a sanitizer sees any read past it.
bool matches(const Bytes& pkt, const domain_match_info& info, size_t present = SIZE_MAX)
{
    const size_t n = std::min(present, pkt.size());
    std::vector<uint8_t> copy(pkt.begin(), pkt.begin() + long(n));
    return domain_match_packet(copy.data(), unsigned(n), &info);
}

const std::string kExample = "\7example\3com";

struct Case {
    const char* what;
    Datagram d;
    bool want;
};

Datagram with(void (*edit)(Datagram&))
{
    Datagram d;
    edit(d);
    return d;
}

TEST(DomainMatch, SelectsByNameDirectionAndShape)
{
    const Case cases[] = {
        {"query to port 53", Datagram{}, true},
        {"answer from port 53", with([](Datagram& d) { d.sport = 53; d.dport = 40000; }), true},
        {"neither port 53", with([](Datagram& d) { d.dport = 5353; }), false},
        {"TCP", with([](Datagram& d) { d.proto = 6; }), false},
        {"other name", with([](Datagram& d) { d.qname = lit("\3www\7example\3org") + Bytes{0}; }), false},
        {"name only inside a label", with([](Datagram& d) { d.qname = lit("\12badexample\3com") + Bytes{0}; }), false},
        {"other case", with([](Datagram& d) { d.qname = lit("\3www\7Example\3com") + Bytes{0}; }), false},
        {"IPv4 options move the UDP header", with([](Datagram& d) { d.option_words = 10; }), true},
        {"first fragment", with([](Datagram& d) { d.frag = 0x2000; }), true},
        {"later fragment", with([](Datagram& d) { d.frag = 0x2000 | 185; }), false},
        {"later, last fragment", with([](Datagram& d) { d.frag = 1; }), false},
        {"name after the root label is not the question",
         with([](Datagram& d) { d.qname = lit("\3www") + Bytes{0}; d.tail = lit("\0\1\0\1\7example\3com") + Bytes{0}; }), false},
        {"zero byte inside a label is no end of the name",
         with([](Datagram& d) { d.qname = lit("\5ab\0cd\7example\3com") + Bytes{0}; }), true},
        {"compression pointer ends the walk",
         with([](Datagram& d) { d.qname = lit("\3www\xc0\x0c\7example\3com") + Bytes{0}; }), false},
        {"reserved label type",
         with([](Datagram& d) { d.qname = lit("\x41www\7example\3com") + Bytes{0}; }), false},
        {"name past the UDP length",
         with([](Datagram& d) { d.qname = lit("\3www"); d.udp_len = 8 + 12 + 4; d.tail = lit("\7example\3com") + Bytes{0, 0, 1, 0, 1}; }), false},
        {"name past the IPv4 total length",
         with([](Datagram& d) { d.qname = lit("\3www"); d.tot_len = 20 + 8 + 12 + 4; d.udp_len = 200; d.tail = lit("\7example\3com") + Bytes{0, 0, 1, 0, 1}; }), false},
    };
    // The length test passes for all of them: only their shape decides.
    const auto info = rule(kExample, -100);
    for (const auto& c : cases) EXPECT_EQ(matches(c.d.build(), info), c.want) << c.what;

    Bytes bad_ihl = Datagram{}.build();
    bad_ihl[0] = 0x44;
    EXPECT_FALSE(matches(bad_ihl, info)) << "header length of 4 words";
}

TEST(DomainMatch, RuleNameIsAByteStringAcrossLabels)
{
    const Bytes pkt = Datagram{}.build();  // www.example.com
    const struct {
        std::string name;
        bool want;
    } cases[] = {
        {"\3www\7example\3com", true},
        {"\3com", true},
        {"ample\3co", true},   // across a length byte
        {"www", true},
        {"\3com\3www", false},
        {std::string("\3com") + '\0' + "xyz", true},  // ends at its zero
    };
    for (const auto& c : cases) EXPECT_EQ(matches(pkt, rule(c.name, 0)), c.want) << c.name;
}

TEST(DomainMatch, LengthTestUsesRuleLengthSigned)
{
    Datagram d;
    const Bytes pkt = d.build();
    const int udp_len = int(pkt.size()) - 20;
    const struct {
        std::string name;
        int32_t len;
        bool want;
    } cases[] = {
        {kExample, udp_len - 25, true},        // exactly long enough
        {kExample, udp_len - 24, false},       // one byte short, name present
        {kExample, -1000, true},               // negative passes every length
        {kExample, INT32_MAX, false},          // no wrap to a pass
        {kExample, INT32_MAX - 20, false},
        {"", 0, true},                         // empty name: every DNS message
        {"", udp_len - 24, false},             // ... that passes the length test
    };
    for (const auto& c : cases) EXPECT_EQ(matches(pkt, rule(c.name, c.len)), c.want) << c.len;
}

TEST(DomainMatch, ReadsOnlyWhatIsPresent)
{
    const Bytes pkt = Datagram{}.build();
    const auto full = rule(kExample);
    const auto www = rule("\3www");
    const auto empty = rule("", -100);
    // Too short for an IPv4 header: not even its protocol byte is read.
    for (size_t cut : {0, 1, 9, 19}) EXPECT_FALSE(matches(pkt, empty, cut)) << cut;
    // The UDP header must be present before its ports are read: cut inside
    // the ports, and a header with options longer than the bytes present.
    EXPECT_FALSE(matches(pkt, empty, 21));
    EXPECT_FALSE(matches(pkt, empty, 27));
    Datagram opts;
    opts.option_words = 10;  // a 60-byte IPv4 header
    for (size_t cut : {40, 61}) EXPECT_FALSE(matches(opts.build(), empty, cut)) << cut;
    // Cut inside the DNS header, inside the name ("www.exa"), just before
    // the root label.
    EXPECT_FALSE(matches(pkt, empty, 39));
    EXPECT_TRUE(matches(pkt, empty, 40));
    EXPECT_TRUE(matches(pkt, www, 44));
    EXPECT_FALSE(matches(pkt, www, 43));
    EXPECT_FALSE(matches(pkt, full, 49));
    EXPECT_TRUE(matches(pkt, full, 57));
    // A name with no root label is searched to the end of the UDP payload
    // (these short messages pass the length test with a negative length).
    const auto any_len = rule(kExample, -100);
    Datagram open;
    open.tail = {};
    open.qname = lit("\3www\7example\3com");
    EXPECT_TRUE(matches(open.build(), any_len));
    // A label whose length runs past the end still has its bytes searched.
    open.qname = lit("\x3f" "abc\7example\3com");
    EXPECT_TRUE(matches(open.build(), any_len));
}

// The root rule (an empty name) selects every DNS message whose first
// question name is well formed, and no other.
TEST(DomainMatch, RootRuleNeedsAWellFormedName)
{
    const Case cases[] = {
        {"plain labels", Datagram{}, true},
        {"compression pointer", with([](Datagram& d) { d.qname = lit("\3www\xc0\x0c"); d.tail = {0, 1, 0, 1}; }), false},
        {"label type 0x40", with([](Datagram& d) { d.qname = lit("\x40") + Bytes{0}; }), false},
        {"more than 255 octets", with([](Datagram& d) {
             Bytes n;
             for (int i = 0; i < 4; ++i) n = n + Bytes{63} + Bytes(63, 'a');
             d.qname = n + Bytes{0};
         }), false},
    };
    const auto root_rule = rule("", 0);
    for (const auto& c : cases) EXPECT_EQ(matches(c.d.build(), root_rule), c.want) << c.what;
}

TEST(DomainMatch, NameLongerThanDnsAllowsIsRefused)
{
    Datagram d;
    Bytes name;
    for (int i = 0; i < 4; ++i) name = name + Bytes{63} + Bytes(63, 'a');
    d.qname = name + lit("\7example\3com") + Bytes{0};  // 256 + 13 octets
    EXPECT_FALSE(matches(d.build(), rule(kExample)));
    d.qname = Bytes{63} + Bytes(63, 'a') + lit("\7example\3com") + Bytes{0};
    EXPECT_TRUE(matches(d.build(), rule(kExample)));
}

TEST(DomainMatch, RuleNameMustEndInItsBuffer)
{
    domain_match_info info{};
    EXPECT_TRUE(domain_info_valid(&info));
    std::memset(info.name, 'a', sizeof(info.name) - 1);
    EXPECT_TRUE(domain_info_valid(&info));
    info.name[sizeof(info.name) - 1] = 'a';
    EXPECT_FALSE(domain_info_valid(&info));
    // Even unchecked, the match reads the name no further than its buffer:
    // the length field's bytes (0xff with -1) right after it are no part of it.
    const Bytes name = Bytes{63} + Bytes(63, 'a') + Bytes{35} + Bytes(35, 'a');
    std::memcpy(info.name, name.data(), sizeof(info.name));
    info.len = -1;
    Datagram d;
    d.qname = name + Bytes{0};
    EXPECT_TRUE(matches(d.build(), info));
}

TEST(DomainMatch, RuleDataLayout)
{
    EXPECT_EQ(sizeof(domain_match_info), 104u);
    EXPECT_EQ(offsetof(domain_match_info, len), 100u);
}

}  // namespace
