/*
 * Checks the store format from both sides. Valid maps go through store_format and back through
 * store_parse, and must return unchanged; hand-written damaged texts go to the parser alone, which
 * must report the fault and keep the entries before it. The key rules are tested directly on
 * store_key_problem.
 */
#include "common/platform/store_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The entries returned are views into s, so the text must outlive the result wherever they are
// read.
store_parse_result parse(std::string_view s)
{
    return store_parse({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Bytes run from 1 to 255 and start over: i = 254 gives 255, i = 255 gives 1. NUL is left out
// because the parser refuses it in a value.
std::string every_byte_but_nul(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(1 + i % 255);
    return s;
}

TEST(StoreFile, ValuesRoundTripAsBytesAndNeverFormAnotherKey)
{
    // Values that would fool a line- or separator-based format.
    const std::string tricky[] = {
        "",
        "1",
        "line1\nline2",
        "k=v",
        "a;b,c;",
        "\nother 3\nabc\n",
        "\n=END 0\n",
        "NVSTORE 1\nx 1\ny\n",
        " 5\n",
        every_byte_but_nul(4096),
        std::string(STORE_VALUE_MAX, 'v'),
    };
    for (const std::string& v : tricky) {
        // The value under test sits between two plain entries, so a misread length would also
        // upset the entry count or "zz". The map sorts the keys, which fixes the positions checked
        // below.
        std::map<std::string, std::string_view, std::less<>> in{{"before", "b"}, {"key", v}, {"zz", "z"}};
        std::string text = store_format(in);
        store_parse_result r = parse(text);
        ASSERT_TRUE(r.sound) << r.problem;
        EXPECT_EQ(r.sound_bytes, text.size());
        ASSERT_EQ(r.entries.size(), 3u);
        EXPECT_EQ(r.entries[0].key, "before");
        EXPECT_EQ(r.entries[1].key, "key");
        EXPECT_EQ(r.entries[1].value, v);
        EXPECT_EQ(r.entries[2].key, "zz");
        EXPECT_EQ(r.entries[2].value, "z");
    }
}

TEST(StoreFile, EmptyStoreIsSound)
{
    std::string text = store_format({});
    // Even without entries the header and closing line are written; a file of zero bytes counts as
    // damaged.
    EXPECT_EQ(text, "NVSTORE 1\n=END 0\n");
    EXPECT_TRUE(parse(text).sound);
}

TEST(StoreFile, DamageKeepsTheSoundEntriesBeforeIt)
{
    const std::string head = "NVSTORE 1\na 1\nx\nb 2\nyy\n";  // two sound entries
    // Similar cases stop at different checks. Length 1234567 has seven digits and fails in the
    // number reader, while 65537 is read and then exceeds STORE_VALUE_MAX. "c 5\nz\n=END 3\n" has
    // enough bytes left, but the byte after five is 'D', not a newline; "a 9\nx\n=END 1\n" has 9
    // bytes left where 10 are needed.
    struct Case {
        const char* what;
        std::string text;
        // Number of entries that must survive, not bytes.
        size_t kept;
    } cases[] = {
        {"empty file", "", 0},
        {"other header", "NVSTORE 2\na 1\nx\n=END 1\n", 0},
        {"cut inside a value", head + "c 10\nabc", 2},
        {"cut inside a length", head + "c 1", 2},
        {"cut inside a key", head + "cc", 2},
        {"cut at an entry boundary", head, 2},
        {"count does not match", head + "=END 3\n", 2},
        {"closing line without count", head + "=END \n", 2},
        {"bytes after the closing line", head + "=END 2\nd 1\nz\n", 2},
        {"key with '/'", head + "c/d 1\nz\n=END 3\n", 2},
        {"key with control byte", head + "c\x01 1\nz\n=END 3\n", 2},
        {"length not a number", head + "c x\nz\n=END 3\n", 2},
        {"length too long", head + "c 1234567\nz\n=END 3\n", 2},
        {"length beyond the limit", head + "c 65537\n" + std::string(65537, 'z') + "\n=END 3\n", 2},
        {"length longer than the value", head + "c 5\nz\n=END 3\n", 2},
        {"value not closed", head + "c 1\nzz\n=END 3\n", 2},
        {"NUL in value", head + std::string("c 3\na\0b\n=END 3\n", 16), 2},
        {"key repeated", head + "a 1\nq\n=END 3\n", 2},
        {"first entry damaged", "NVSTORE 1\na 9\nx\n=END 1\n", 0},
    };
    for (const Case& c : cases) {
        store_parse_result r = parse(c.text);
        EXPECT_FALSE(r.sound) << c.what;
        EXPECT_NE(r.problem, nullptr) << c.what;
        EXPECT_EQ(r.entries.size(), c.kept) << c.what;
        // Equality is allowed: head alone ends at an entry boundary, so the parser has read the
        // whole text before it misses the closing line.
        EXPECT_LE(r.sound_bytes, c.text.size()) << c.what;
        if (c.kept == 2) {
            EXPECT_EQ(r.entries[0].value, "x") << c.what;
            EXPECT_EQ(r.entries[1].value, "yy") << c.what;
        }
    }
}

TEST(StoreFile, KeyRules)
{
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        {"dtu_mode", true},
        {"w1_kponm", true},
        {"a.b-c:d", true},
        {"\xc3\xa9t\xc3\xa9", true},  // bytes above 0x7f
        {std::string(STORE_KEY_MAX, 'k'), true},
        {std::string(STORE_KEY_MAX + 1, 'k'), false},
        {"", false},
        {"a=b", false},
        {"a/b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\rb", false},
        {"\x01", false},
        {"a\x7f", false},
    };
    // Only acceptance or refusal is compared, so the wording of the reasons can change freely.
    // Length counts bytes: 128 pass, 129 do not.
    for (const Case& c : cases) EXPECT_EQ(store_key_problem(c.key) == nullptr, c.ok) << c.key;
}

}  // namespace
