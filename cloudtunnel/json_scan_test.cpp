#include "cloudtunnel/json_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Lookup {
    const char* text;
    const char* name;
    const char* value;  // nullptr: not found
    int type;
};

// Each case: one text, one lookup, the expected value text and type.
const Lookup kLookups[] = {
    {R"({"code": 0})", "code", "0", JSON_NUMBER},
    {R"({"codes": 5})", "code", "5", JSON_NUMBER},                // names match by prefix
    {R"({"cod": 1, "code": 2})", "code", "2", JSON_NUMBER},
    {R"({"a": "x", "a": "y"})", "a", "x", JSON_STRING},           // first wins
    {R"({"n": -12})", "n", "12", JSON_NUMBER},                    // the minus is skipped
    {R"({"f": 1.5})", "f", "1", JSON_NUMBER},                     // a fraction ends at the point
    {R"({"b": true})", "b", "true", JSON_BOOLEAN},
    {R"({"b": FALSE})", "b", "FALSE", JSON_BOOLEAN},
    {R"({"b": True, "c": 3})", "b", nullptr, 0},                  // not reported...
    {R"({"b": True, "c": 3})", "c", "3", JSON_NUMBER},            // ...the walk goes on
    {R"({"e": "", "z": 1})", "e", nullptr, 0},                    // empty string counts as absent
    {R"({"o": {"x": 1}, "y": 2})", "o", R"({"x": 1})", JSON_OBJECT},
    {R"({"o": {"x": 1}, "y": 2})", "x", nullptr, 0},              // nested members are invisible
    {R"({"o": {"x": 1}, "y": 2})", "y", "2", JSON_NUMBER},
    {R"({"l": [1, [2], "]"], "m": 4})", "l", R"([1, [2], "])", JSON_ARRAY},  // brackets in strings count
    {R"({"a": null, "b": "x"})", "a", "b", JSON_STRING},          // null takes the next quote
    {R"({"a": null, "b": "x"})", "b", nullptr, 0},
    {R"({"s": "a\"b"})", "s", "a\\", JSON_STRING},                // a backslash protects nothing
    {R"({"p": "12"})", "p", "12", JSON_STRING},
    {"  {\"k\": 7}", "k", "7", JSON_NUMBER},                      // blanks before the brace
    {"\t{\"k\": 7}", "k", nullptr, 0},                            // a tab is not skipped
    {"\n{\"k\": 7}", "k", nullptr, 0},
    {R"(["k", 7])", "k", nullptr, 0},
    {R"({"k": 7)", "k", nullptr, 0},                              // number open at the end
    {R"({"k": {"a": 1})", "a", nullptr, 0},                       // object open at the end ends the walk
};

TEST(JsonScan, LookupTable)
{
    for (const auto& c : kLookups) {
        int len = -7, type = -7;
        const char* v = json_get_value_by_name(c.text, strlen(c.text), c.name, &len, &type);
        if (!c.value) {
            EXPECT_EQ(v, nullptr) << c.text << " / " << c.name;
            continue;
        }
        ASSERT_NE(v, nullptr) << c.text << " / " << c.name;
        EXPECT_EQ(std::string(v, static_cast<size_t>(len)), c.value) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_GE(v, c.text);
        EXPECT_LE(v + len, c.text + strlen(c.text));
    }
}

TEST(JsonScan, OutputsOnlyWrittenWhenAMemberWasReported)
{
    int len = -7, type = -7;
    EXPECT_EQ(json_get_value_by_name(R"({"a": 1})", 8, "zz", &len, &type), nullptr);
    EXPECT_EQ(len, 0);  // a member was walked: outputs cleared
    EXPECT_EQ(type, 0);
    len = type = -7;
    EXPECT_EQ(json_get_value_by_name("{}", 2, "a", &len, &type), nullptr);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(type, -7);
}

TEST(JsonScan, NeverReadsBeyondTheGivenLength)
{
    // The text is not NUL-terminated where the length ends: copy it into an
    // exactly sized heap block so a sanitizer sees any overread.
    struct Case {
        std::string text;
        const char* name;
        bool found;
    } cases[] = {
        {R"({"s": "abc)", "s", false},  // closing quote beyond the length
        {R"({"n": 1)", "n", false},
        {R"({"n":)", "n", false},       // ends right after the colon
        {R"({"b": tru)", "b", false},
        {R"({"b": true)", "b", true},
        {R"({"o": [[[)", "o", false},
        {R"({")", "x", false},
    };
    for (const auto& c : cases) {
        auto* block = new char[c.text.size()];
        memcpy(block, c.text.data(), c.text.size());
        const char* v = json_get_value_by_name(block, c.text.size(), c.name, nullptr, nullptr);
        EXPECT_EQ(v != nullptr, c.found) << c.text;
        delete[] block;
    }
    // A value that continues beyond the length is not taken.
    const char text[] = R"({"s": "abc"})";
    EXPECT_EQ(json_get_value_by_name(text, 9, "s", nullptr, nullptr), nullptr);
}

TEST(JsonScan, ParseNameValueRefusesAndStops)
{
    auto count = [](const char*, int, const char*, int, int, void* u) {
        ++*static_cast<int*>(u);
        return 1;
    };
    auto stop = [](const char*, int, const char*, int, int, void* u) {
        ++*static_cast<int*>(u);
        return 2;
    };
    int n = 0;
    EXPECT_EQ(json_parse_name_value(nullptr, 5, count, &n), -1);
    EXPECT_EQ(json_parse_name_value("{}", 0, count, &n), -1);
    EXPECT_EQ(json_parse_name_value("{}", 2, nullptr, &n), -1);
    const char* text = R"({"a": 1, "b": "x", "c": [1], "d": {}})";
    EXPECT_EQ(json_parse_name_value(text, strlen(text), count, &n), 0);
    EXPECT_EQ(n, 4);
    n = 0;
    EXPECT_EQ(json_parse_name_value(text, strlen(text), stop, &n), 0);
    EXPECT_EQ(n, 1);
}

TEST(JsonScan, ElementWalkOverAnArray)
{
    const char* text = R"( [{"a": 1}, {"b": [2]}, "s", 5])";
    const char* end = text + strlen(text);
    const char* p = json_get_object(JSON_ARRAY, text, end);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(json_get_object(JSON_OBJECT, text, end), nullptr);
    std::string seen;
    const char* value;
    int len, type;
    while (p && p + 1 < end) {
        p = json_get_next_object(JSON_ELEMENT, p + 1, end, nullptr, nullptr, &value, &len, &type);
        if (p)
            seen += std::to_string(type) + ":" + std::string(value, static_cast<size_t>(len)) + ";";
    }
    EXPECT_EQ(seen, R"(1:{"a": 1};1:{"b": [2]};0:s;3:5;)");
    EXPECT_EQ(json_get_array_size(text, strlen(text)), 4);
    EXPECT_EQ(json_get_array_size("[]", 2), 0);
}

TEST(JsonScan, ValueToInt)
{
    EXPECT_EQ(json_value_to_int("123", 3), 123);
    EXPECT_EQ(json_value_to_int("123", 2), 12);
    EXPECT_EQ(json_value_to_int("12a", 3), 12);
    EXPECT_EQ(json_value_to_int("x", 1), 0);
    EXPECT_EQ(json_value_to_int("99999999999999999999999", 23), INT64_MAX);
}

}  // namespace
