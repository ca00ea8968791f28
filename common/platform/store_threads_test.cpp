// The stores under concurrent use: two threads of one program (the bridge's
// loop and its UART101NET thread) and several programs at once.
#include "common/platform/nvram.h"

#include "common/platform/store.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class StoresShared : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        nvram_set("syslog_pri_ur", "3");
    }
    rtest::PrivateRoot root;
};

// Each thread sets its own key and reads the other's while that changes;
// a text it was handed must read as it did until it gets that key again.
TEST_F(StoresShared, TwoThreadsSetAndGet)
{
    constexpr int kRounds = 200;
    auto worker = [](const char* mine, const char* theirs, bool* ok) {
        const char* held = nullptr;
        std::string held_copy;
        for (int i = 0; i < kRounds; ++i) {
            std::string v = std::string(mine) + std::to_string(i);
            if (nvram_set(mine, v.c_str()) != 0) *ok = false;
            const char* own = nvram_get(mine);
            if (!own || v != own) *ok = false;
            nvtmp_set(mine, v.c_str());
            (void)nvtmp_safe_get(theirs);
            (void)nvram_match(theirs, "x");
            if (held && held_copy != held) *ok = false;
            held = nvram_get(theirs);
            if (held) {
                if (std::string(held).rfind(theirs, 0) != 0) *ok = false;
                held_copy = held;
            }
        }
        if (held && held_copy != held) *ok = false;
    };
    bool ok_a = true, ok_b = true;
    std::thread a(worker, "loop", "uart", &ok_a);
    std::thread b(worker, "uart", "loop", &ok_b);
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    // Neither thread's last write was lost to the other's.
    EXPECT_STREQ(nvram_get("loop"), ("loop" + std::to_string(kRounds - 1)).c_str());
    EXPECT_STREQ(nvram_get("uart"), ("uart" + std::to_string(kRounds - 1)).c_str());
    EXPECT_STREQ(nvtmp_get("loop"), ("loop" + std::to_string(kRounds - 1)).c_str());
}

// Every set rewrites the whole file: without the lock beside the store,
// writers that read the same old file would drop each other's keys.
TEST_F(StoresShared, ConcurrentProcessesNeverLoseAnUpdate)
{
    constexpr int kWriters = 4;
    constexpr int kKeys = 60;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kKeys; ++i) {
                std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
                ok = ok && nvram_set(key.c_str(), key.c_str()) == 0;
                ok = ok && nvram_match(key.c_str(), key.c_str());
            }
            ::_exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    // A reader meanwhile never sees a store cut short.
    for (int i = 0; i < 200; ++i) (void)nvram_get("w0_0");
    for (pid_t pid : kids) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    settings_store fresh("nvram", "/etc/nvram.db");
    EXPECT_EQ(fresh.entries().size(), 1u + kWriters * kKeys);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeys; ++i) {
            std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
            EXPECT_TRUE(nvram_match(key.c_str(), key.c_str())) << key;
        }
    EXPECT_EQ(root.messages().find("damaged"), std::string::npos) << root.messages();
}

}  // namespace
