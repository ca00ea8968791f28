// The plugin's name format: text on the command line <-> wire form in the rule.
#include "domain_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The strnlen bound keeps the read inside the array when the name fills it with no zero.
std::string wire_of(const domain_match_info& info)
{
    return std::string(info.name, strnlen(info.name, sizeof(info.name)));
}

std::string text_of(const domain_match_info& info)
{
    // The longest text is four characters for each name byte, as in "\046", plus the terminating
    // zero.
    char out[4 * DOMAIN_NAME_SIZE + 1];
    const size_t need = domain_rule_to_text(&info, out, sizeof(out));
    // The two lengths agree only when nothing was cut, so this also checks that the buffer was
    // large enough.
    EXPECT_EQ(need, std::strlen(out));
    return out;
}

TEST(DomainName, TextToWireAndBack)
{
    // The wire strings use C octal escapes: "\11" is 9, the length of "EXAMPLE_x". The text column
    // doubles its backslashes, so the converter sees "\065" as a decimal escape for 'A'.
    const struct {
        const char* text;
        std::string wire;
        const char* back;  // as iptables -S writes it
    } cases[] = {
        {"example.com", "\7example\3com", "example.com"},
        {"www.example.com.", "\3www\7example\3com", "www.example.com"},
        {"a", "\1a", "a"},
        {".", "", "."},
        {"Mail-1.EXAMPLE_x.org", "\6Mail-1\11EXAMPLE_x\3org", "Mail-1.EXAMPLE_x.org"},
        {"a\\.b.c", "\3a.b\1c", "a\\046b.c"},
        {"\\065\\032z.c", "\3A z\1c", "A\\032z.c"},
        {"\\\\.c", "\1\\\1c", "\\092.c"},
    };
    for (const auto& c : cases) {
        domain_match_info info;
        // The filler makes leftovers visible: a byte the converter failed to clear would still be
        // 0xee in the tail check below.
        std::memset(&info, 0xee, sizeof(info));
        ASSERT_EQ(domain_name_to_rule(c.text, &info), nullptr) << c.text;
        EXPECT_EQ(wire_of(info), c.wire) << c.text;
        EXPECT_EQ(info.len, int32_t(c.wire.size())) << c.text;
        for (size_t i = c.wire.size(); i < sizeof(info.name); ++i) ASSERT_EQ(info.name[i], 0) << c.text;
        EXPECT_EQ(text_of(info), c.back) << c.text;

        domain_match_info again;
        // The text written back can differ from the input, "a\046b.c" for "a\.b.c", so it must be
        // read again and give the same wire bytes.
        ASSERT_EQ(domain_name_to_rule(text_of(info).c_str(), &again), nullptr) << c.text;
        EXPECT_EQ(wire_of(again), c.wire) << c.text;
    }
}

TEST(DomainName, RefusesWhatTheRuleCannotHold)
{
    const std::string label63(63, 'a');
    const std::string name99 = label63 + "." + std::string(34, 'b');  // 1+63+1+34 = 99 bytes
    // One more byte makes 1 + 63 + 1 + 35 = 100, which leaves no room for the terminating zero.
    const std::string name100 = label63 + "." + std::string(35, 'b');
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"", false},
        {"..", false},
        {".com", false},
        {"example..com", false},
        {"example.com..", false},
        {label63 + ".com", true},
        {label63 + "a.com", false},
        {name99, true},
        {name100, false},
        {"a\\000b", false},
        {"a\\256", false},
        {"a\\25", false},
        {"a\\", false},
    };
    for (const auto& c : cases) {
        // Left uninitialised on purpose of the check below: a refused name must come back all zero
        // whatever the struct held before.
        domain_match_info info;
        const char* why = domain_name_to_rule(c.text.c_str(), &info);
        EXPECT_EQ(why == nullptr, c.ok) << c.text << ": " << (why ? why : "taken");
        if (why) {
            domain_match_info zero{};
            EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0) << "a refused name leaves an empty rule";
        }
    }
}

// Rule data need not come from domain_name_to_rule, so the writer must cope with names that
// function would not produce.
TEST(DomainName, TextOfForeignRuleData)
{
    domain_match_info info{};
    std::memcpy(info.name, "\5ab", 3);  // label runs past the name
    EXPECT_EQ(text_of(info), "\\005\\097\\098");
    // 'x' is 120, above the 63 allowed for a label, so the whole array is written as escapes.
    std::memset(info.name, 'x', sizeof(info.name));  // no zero in the buffer
    EXPECT_EQ(text_of(info).size(), 4u * sizeof(info.name));

    char small[8];
    // The 13 bytes are 12 of wire form and the literal's own zero, which ends the name before the
    // remaining 'x' bytes.
    std::memcpy(info.name, "\7example\3com", 13);
    info.name[13] = 0;
    // "example.com" needs 11 characters, but 8 bytes hold only "example" and the zero; the return
    // value still reports the full need.
    EXPECT_EQ(domain_rule_to_text(&info, small, sizeof(small)), 11u);
    EXPECT_STREQ(small, "example");
}

}  // namespace
