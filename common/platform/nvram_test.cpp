#include "common/platform/nvram.h"

#include "common/platform/settings.h"

#include "common/platform/store.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class Stores : public ::testing::Test {
protected:
    void SetUp() override { root.enter(); }

    std::string file(const char* abs) const { return root.read_file(abs); }
    size_t count_in_messages(std::string_view needle) const
    {
        std::string m = root.messages();
        size_t n = 0;
        for (size_t p = m.find(needle); p != std::string::npos; p = m.find(needle, p + 1)) ++n;
        return n;
    }

    rtest::PrivateRoot root;
};

// Runs f in a child process; its result is the child's exit status.
int in_child(const std::function<bool()>& f)
{
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(f() ? 0 : 1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Stores, OperationsOnBothStores)
{
    struct Api {
        const char* (*get)(const char*);
        const char* (*safe_get)(const char*);
        int (*match)(const char*, const char*);
        int (*invmatch)(const char*, const char*);
        int (*set)(const char*, const char*);
        int (*unset)(const char*);
    } apis[] = {
        {nvram_get, nvram_safe_get, nvram_match, nvram_invmatch, nvram_set, nvram_unset},
        {nvtmp_get, nvtmp_safe_get, nvtmp_match, nvtmp_invmatch, nvtmp_set, nvtmp_unset},
    };
    for (const Api& a : apis) {
        // A missing key is neither "" nor anything else.
        EXPECT_EQ(a.get("dtu_mode"), nullptr);
        EXPECT_STREQ(a.safe_get("dtu_mode"), "");
        EXPECT_EQ(a.match("dtu_mode", ""), 0);
        EXPECT_EQ(a.invmatch("dtu_mode", ""), 0);
        EXPECT_EQ(a.invmatch("dtu_mode", "0"), 0);

        EXPECT_EQ(a.set("dtu_mode", "1"), 0);
        EXPECT_STREQ(a.get("dtu_mode"), "1");
        EXPECT_EQ(a.match("dtu_mode", "1"), 1);
        EXPECT_EQ(a.match("dtu_mode", "10"), 0);
        EXPECT_EQ(a.invmatch("dtu_mode", "1"), 0);
        EXPECT_EQ(a.invmatch("dtu_mode", "0"), 1);

        // An empty value is a value.
        EXPECT_EQ(a.set("dtu_mode", ""), 0);
        EXPECT_NE(a.get("dtu_mode"), nullptr);
        EXPECT_EQ(a.match("dtu_mode", ""), 1);

        EXPECT_EQ(a.unset("dtu_mode"), 0);
        EXPECT_EQ(a.get("dtu_mode"), nullptr);
        EXPECT_EQ(a.unset("dtu_mode"), 0);
    }
    // The two stores are apart.
    nvram_set("shared_name", "persistent");
    nvtmp_set("shared_name", "volatile");
    EXPECT_STREQ(nvram_get("shared_name"), "persistent");
    EXPECT_STREQ(nvtmp_get("shared_name"), "volatile");
    EXPECT_TRUE(root.exists("/etc/nvram.db"));
    EXPECT_TRUE(root.exists("/tmp/.nvtmp.db"));
}

TEST_F(Stores, AnyValueRoundTripsAndCreatesNoOtherKey)
{
    std::string all_bytes;
    for (int i = 0; i < 4096; ++i) all_bytes += static_cast<char>(1 + i % 255);
    const std::string values[] = {
        "a\nb", "x=y", "1,2;3,4;", "\nevil 1\n1\n", "\n=END 9\n", "trailing\n", all_bytes,
    };
    for (const std::string& v : values) {
        ASSERT_EQ(nvram_set("probe", v.c_str()), 0);
        ASSERT_EQ(nvram_set("neighbour", "n"), 0);
        // A store with nothing cached reads what another process would.
        settings_store other("nvram", "/etc/nvram.db");
        auto entries = other.entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], std::make_pair(std::string("neighbour"), std::string("n")));
        EXPECT_EQ(entries[1], std::make_pair(std::string("probe"), v));
    }
}

TEST_F(Stores, ReturnedTextStaysUntilTheSameThreadGetsTheSameKeyAgain)
{
    nvram_set("a", "one");
    nvram_set("b", "bee");
    nvtmp_set("a", "tmp");
    const char* a1 = nvram_get("a");
    const char* b1 = nvram_safe_get("b");
    EXPECT_EQ(nvram_get("a"), a1);  // an unchanged value is not copied again

    // Changes by this process and by another, and every read that is not a
    // get of "a" or "b" by this thread, leave both texts as they were.
    nvram_set("a", "two");
    settings_store other("nvram", "/etc/nvram.db");  // another writer
    other.set("a", "three");
    other.unset("b");
    EXPECT_TRUE(nvram_match("a", "three"));
    EXPECT_TRUE(nvram_invmatch("a", "one"));
    EXPECT_EQ(nvram_int("a"), 0);
    EXPECT_STREQ(nvtmp_get("a"), "tmp");
    EXPECT_STREQ(other.get("a"), "three");
    std::thread([] { EXPECT_STREQ(nvram_get("a"), "three"); }).join();
    EXPECT_STREQ(a1, "one");
    EXPECT_STREQ(b1, "bee");

    // The next get of the key hands out its new value.
    EXPECT_STREQ(nvram_get("a"), "three");
    EXPECT_EQ(nvram_get("b"), nullptr);
    EXPECT_STREQ(nvram_safe_get("b"), "");
    other.set("b", "again");
    EXPECT_STREQ(nvram_get("b"), "again");
}

// The position keys change every second: a process that reads them holds
// one copy per key, not one per value it was ever handed.
TEST_F(Stores, MemoryStaysBoundedWhileAValueChangesOften)
{
    settings_store& mine = nvtmp_store();
    settings_store writer("nvtmp", "/tmp/.nvtmp.db");  // the position service
    auto value = [](int i) { return std::to_string(i) + std::string(static_cast<size_t>(20 + i % 41), 'N'); };
    ASSERT_EQ(writer.set("gpslatitude", value(0).c_str()), 0);
    ASSERT_STREQ(nvtmp_get("gpslatitude"), value(0).c_str());
    size_t start = mine.value_bytes_for_tests();
    size_t most = start;
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(writer.set("gpslatitude", value(i).c_str()), 0);
        ASSERT_STREQ(nvtmp_get("gpslatitude"), value(i).c_str());
        most = std::max(most, mine.value_bytes_for_tests());
    }
    // Two texts of at most 64 bytes (the store's and the handed copy), each
    // at most a few times its length: far from the 60 KB of a pool.
    EXPECT_LT(most, 1024u) << "start " << start;
}

TEST_F(Stores, SetInOneProcessIsSeenByAnother)
{
    EXPECT_EQ(nvtmp_get("qtxstopwan1"), nullptr);  // now cached as missing
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // The waiting child has read the store already, before the parent sets.
    pid_t waiter = ::fork();
    if (waiter == 0) {
        bool ok = nvram_get("dtu_mode") == nullptr;
        char c = 0;
        ok = ok && ::write(ready[1], "r", 1) == 1 && ::read(go[0], &c, 1) == 1;
        ::_exit(ok && nvram_match("dtu_mode", "1") ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    EXPECT_EQ(in_child([] { return nvtmp_set("qtxstopwan1", "1") == 0; }), 0);
    EXPECT_STREQ(nvtmp_safe_get("qtxstopwan1"), "1");
    EXPECT_EQ(in_child([] { return nvtmp_unset("qtxstopwan1") == 0; }), 0);
    EXPECT_EQ(nvtmp_get("qtxstopwan1"), nullptr);

    nvram_set("dtu_mode", "1");
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = -1;
    ::waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(Stores, KeysAndValuesItCannotHoldAreRefusedAndLogged)
{
    nvram_set("syslog_pri_ur", "3");
    nvtmp_set("kept", "k");
    const std::string nvram_before = file("/etc/nvram.db");
    const std::string nvtmp_before = file("/tmp/.nvtmp.db");
    const std::string bad_keys[] = {
        "", "a=b", "gps/lat", "a b", "a\tb", "a\nb=1", "\x1b[0m", "del\x7f", std::string(129, 'k'),
    };
    size_t refused = 0;
    for (const std::string& k : bad_keys) {
        EXPECT_EQ(nvram_set(k.c_str(), "v"), -1) << k;
        EXPECT_EQ(nvtmp_set(k.c_str(), "v"), -1) << k;
        EXPECT_EQ(nvram_unset(k.c_str()), -1) << k;
        refused += 3;
    }
    EXPECT_EQ(nvram_set(nullptr, "v"), -1);
    EXPECT_EQ(nvram_set("k", nullptr), -1);
    const std::string too_long(65537, 'v');
    EXPECT_EQ(nvram_set("big", too_long.c_str()), -1);
    refused += 3;
    EXPECT_EQ(nvram_get("big"), nullptr);

    EXPECT_EQ(file("/etc/nvram.db"), nvram_before);
    EXPECT_EQ(file("/tmp/.nvtmp.db"), nvtmp_before);
    EXPECT_EQ(count_in_messages("refused"), refused);

    // The largest value is kept whole.
    const std::string largest(65536, 'v');
    EXPECT_EQ(nvram_set("big", largest.c_str()), 0);
    EXPECT_EQ(nvram_safe_get("big"), largest);
    EXPECT_EQ(nvram_set(std::string(128, 'k').c_str(), "v"), 0);
}

TEST_F(Stores, DamagedStoreIsReadAsFarAsSoundAndReportedOnce)
{
    root.write_file("/etc/nvram.db",
                    "NVSTORE 1\nsyslog_pri_ur 1\n3\ndtu_mode 1\n1\ndtu_clientmode 80\n1,1,0");
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(nvram_get("dtu_mode"), "1");
        EXPECT_EQ(nvram_get("dtu_clientmode"), nullptr);
    }
    EXPECT_EQ(count_in_messages("damaged"), 1u);

    // The next set writes a sound store holding what could be read.
    ASSERT_EQ(nvram_set("dtu_inval", "50"), 0);
    settings_store other("nvram", "/etc/nvram.db");
    auto entries = other.entries();
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(file("/etc/nvram.db"), "NVSTORE 1\ndtu_inval 2\n50\ndtu_mode 1\n1\nsyslog_pri_ur 1\n3\n=END 3\n");
    EXPECT_EQ(count_in_messages("damaged"), 1u);

    // Bytes that are no store at all read as an empty store.
    root.write_file("/tmp/.nvtmp.db", std::string("\x7f" "ELF\x01\x01\0\0garbage", 16));
    EXPECT_EQ(nvtmp_get("ELF"), nullptr);
    EXPECT_EQ(nvtmp_set("cur_wan", "1"), 0);
    EXPECT_STREQ(nvtmp_get("cur_wan"), "1");
}

TEST_F(Stores, CommitLeavesTheWholeStoreOnDisk)
{
    ASSERT_EQ(nvram_commit(), 0);  // an empty store is a store too
    EXPECT_EQ(file("/etc/nvram.db"), "NVSTORE 1\n=END 0\n");

    nvram_set("wan_ipaddr", "10.0.0.2");
    nvram_set("note", "two\nlines");
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(file("/etc/nvram.db"), "NVSTORE 1\nnote 9\ntwo\nlines\nwan_ipaddr 8\n10.0.0.2\n=END 2\n");
    EXPECT_FALSE(root.exists("/etc/nvram.db.new"));
    EXPECT_FALSE(root.exists("/tmp/.nvtmp.db"));
}

// A store put in place without the store functions (a bench engineer
// restoring a saved file) is picked up too, within a second or so.
TEST_F(Stores, StoreReplacedByHandIsPickedUp)
{
    nvram_set("dtu_mode", "1");
    EXPECT_STREQ(nvram_get("dtu_mode"), "1");
    root.write_file("/etc/restored", "NVSTORE 1\ndtu_mode 1\n0\n=END 1\n");
    ASSERT_EQ(std::rename(root.path("/etc/restored").c_str(), root.path("/etc/nvram.db").c_str()), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!nvram_match("dtu_mode", "0") && std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    EXPECT_STREQ(nvram_get("dtu_mode"), "0");
}

// A set made right after such a restore builds on the restored store, not on
// the copy this process read before.
TEST_F(Stores, SetRightAfterARestoreByHandKeepsTheRestoredKeys)
{
    nvram_set("dtu_mode", "1");
    EXPECT_STREQ(nvram_get("dtu_mode"), "1");
    root.write_file("/etc/restored", "NVSTORE 1\ndtu_clientmode 4\n1,1;\ndtu_mode 1\n0\n=END 2\n");
    ASSERT_EQ(std::rename(root.path("/etc/restored").c_str(), root.path("/etc/nvram.db").c_str()), 0);
    ASSERT_EQ(nvram_set("dtu_inval", "50"), 0);
    EXPECT_EQ(file("/etc/nvram.db"),
              "NVSTORE 1\ndtu_clientmode 4\n1,1;\ndtu_inval 2\n50\ndtu_mode 1\n0\n=END 3\n");
    EXPECT_STREQ(nvram_get("dtu_mode"), "0");
}

TEST_F(Stores, StoreFolderIsCreatedWhenMissing)
{
    std::filesystem::remove_all(root.path("/etc"));
    EXPECT_EQ(nvram_get("a"), nullptr);
    ASSERT_EQ(nvram_set("a", "1"), 0);
    EXPECT_STREQ(nvram_get("a"), "1");
}

// The bench tools, run as real programs under the same root.
TEST_F(Stores, ToolsExitStatusAndOutput)
{
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int status;
        const char* out;
    } cases[] = {
        {"nvram", {"set", "dtu_mode=1"}, 0, ""},
        {"nvram", {"set", "dtu_serial=9600=8N1\nx"}, 0, ""},  // first '=' ends the key
        {"nvram", {"get", "dtu_mode"}, 0, "1\n"},
        {"nvram", {"get", "dtu_serial"}, 0, "9600=8N1\nx\n"},
        {"nvram", {"get", "missing"}, 1, ""},
        {"nvram", {"set", "bad key=1"}, 1, ""},
        {"nvram", {"set", "noequals"}, 1, ""},
        {"nvram", {"set", "=1"}, 1, ""},
        {"nvram", {"unset", "dtu_serial"}, 0, ""},
        {"nvram", {"unset", "a/b"}, 1, ""},
        {"nvram", {"show"}, 0, "dtu_mode=1\n"},
        {"nvram", {"commit"}, 0, ""},
        {"nvram", {}, 1, ""},
        {"nvram", {"frobnicate"}, 1, ""},
        {"nvram", {"get"}, 1, ""},
        {"nvtmp", {"set", "cur_wan=2"}, 0, ""},
        {"nvtmp", {"get", "cur_wan"}, 0, "2\n"},
        {"nvtmp", {"commit"}, 1, ""},
        {"nvtmp", {"show"}, 0, "cur_wan=2\n"},
    };
    for (const Case& c : cases) {
        rtest::Program p(root, rtest::binary_path(c.tool));
        p.args(c.args);
        ASSERT_TRUE(p.start());
        int status = -1;
        ASSERT_TRUE(p.wait_exit(10000, &status));
        std::string what = std::string(c.tool) + (c.args.empty() ? "" : " " + c.args[0]);
        EXPECT_EQ(status, c.status) << what;
        EXPECT_EQ(p.out(), c.out) << what;
        EXPECT_EQ(p.err().empty(), c.status == 0) << what << ": " << p.err();
    }
    // What the tools wrote, this process reads, and the other way round.
    EXPECT_STREQ(nvram_get("dtu_mode"), "1");
    EXPECT_EQ(nvram_get("dtu_serial"), nullptr);
    EXPECT_STREQ(nvtmp_get("cur_wan"), "2");
    nvram_set("from_test", "t");
    rtest::Program p(root, rtest::binary_path("nvram"));
    p.args({"get", "from_test"});
    ASSERT_TRUE(p.start());
    int status = -1;
    ASSERT_TRUE(p.wait_exit(10000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p.out(), "t\n");
}

}  // namespace
