// List helpers: one field of an entry text replaced, the client list made
// to hold two well-formed entries, and the per-thread decimal text.
#include "services/cfg_list.h"

#include "services/svc_testkit.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace svctest;

std::string set_field(const char* text, const char* value, int n)
{
    char* t = strdup(text);
    t = csv_set_field(t, reinterpret_cast<const uint8_t*>(value), static_cast<int>(std::strlen(value)), n);
    std::string out = t;
    std::free(t);
    return out;
}

TEST(CsvSetField, ReplacesOneFieldOrNothing)
{
    struct {
        const char* text;
        const char* value;
        int n;
        const char* want;
    } cases[] = {
        {"a,b,c", "X", 0, "X,b,c"},
        {"a,b,c", "XY", 1, "a,XY,c"},
        {"a,b,c", "", 2, "a,b,"},          // the last field, no comma after it
        {"a,b,c", "X", 3, "a,b,c"},        // beyond the fields: unchanged
        {"a,b,", "X", 2, "a,b,X"},         // the empty piece after a final comma
        {"", "X", 0, "X"},
        {"", "X", 1, ""},
        {"2,,60,,,1,,,,0", "10.0.0.1", 3, "2,,60,10.0.0.1,,1,,,,0"},
    };
    for (const auto& c : cases) EXPECT_EQ(set_field(c.text, c.value, c.n), c.want) << c.text << " " << c.n;
}

class ClientList : public ServicesTest {};

TEST_F(ClientList, EnsureAddsDefaultEntries)
{
    struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"", "4,,60,,,1,,,,0;4,,60,,,1,,,,0;"},
        {"2,d,60,h,1,1,,,,0;", "2,d,60,h,1,1,,,,0;2,,60,,,1,,,,0;"},
        // a last entry typed without its ';' is never joined to the new one
        {"9,d,60,h,1,1,,,,0", "9,d,60,h,1,1,,,,0;9,,60,,,1,,,,0;"},
        {"2,a,60,h,1,1,,,,0;2,b,60,h,1,1,,,,0;bad,1;", "2,a,60,h,1,1,,,,0;2,b,60,h,1,1,,,,0;bad,1;"},
        {"bad,1;", "4,,60,,,1,,,,0;4,,60,,,1,,,,0;"},
    };
    for (const auto& c : cases) {
        set("dtu_clientmode", c.before);
        cli_list_ensure_entries();
        EXPECT_EQ(get("dtu_clientmode"), c.after) << c.before;
    }
    EXPECT_TRUE(logged("CltConf err 2"));
    EXPECT_TRUE(logged("Client mode add 0"));
    EXPECT_TRUE(logged("Client mode add 1"));
}

TEST_F(ClientList, ALongListIsNotCutThroughItsOwnEntry)
{
    std::string one = "2,d,60," + std::string(120, 'h') + ",1,1,,,,0;";
    set("dtu_clientmode", one);
    cli_list_ensure_entries();
    EXPECT_EQ(get("dtu_clientmode"), one);
}

TEST(CfgItoa, EachThreadKeepsItsOwnText)
{
    const char* mine = cfg_itoa(-42);
    std::thread([] { cfg_itoa(1234567); }).join();
    EXPECT_STREQ(mine, "-42");
}

}  // namespace
