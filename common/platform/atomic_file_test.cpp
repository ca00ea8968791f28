/*
 * Runs the atomic writer against a private root on the real file system, and checks contents,
 * mode, errno and the names left in the folder. The last test sets ROUTER_ROOT itself, to follow
 * how missing folders are made by the log, the settings store, the command record and the writer.
 */
#include "common/platform/atomic_file.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Sorted, because a directory iterator gives the names in no fixed order.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override { root.enter(); }
    rtest::PrivateRoot root;
};

TEST_F(AtomicFile, WritesReplacesWithItsModeAndLeavesNoTemporary)
{
    const std::string path = router_path("/tmp/.gnss_st");
    // Both values take the same steps, so the sync must change nothing a reader can see.
    for (bool durable : {false, true}) {
        ASSERT_EQ(atomic_write_file(path, "first\n", 0600, durable), 0);
        EXPECT_EQ(root.read_file("/tmp/.gnss_st"), "first\n");
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Longer contents and another mode replace the first file, then empty contents replace
        // those: neither old bytes nor the old mode may remain.
        ASSERT_EQ(atomic_write_file(path, std::string(100000, 'x'), 0644, durable), 0);
        EXPECT_EQ(root.read_file("/tmp/.gnss_st").size(), 100000u);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(atomic_write_file(path, "", 0644, durable), 0);
        EXPECT_EQ(root.read_file("/tmp/.gnss_st"), "");
    }
    std::vector<std::string> tmp = names_in(root.path("/tmp"));
    EXPECT_EQ(std::count(tmp.begin(), tmp.end(), ".gnss_st"), 1);
    // The temporary of ".gnss_st" is named "..gnss_st.XXXXXX", so a leftover would contain
    // ".gnss_st." with the dot behind it.
    for (const auto& n : tmp) EXPECT_EQ(n.find(".gnss_st."), std::string::npos) << n;
}

TEST_F(AtomicFile, FailureLeavesTheOldFileAndNoTemporary)
{
    root.write_file("/tmp/keep", "old");
    // The target is a folder: rename fails after the temporary was written.
    ASSERT_EQ(::mkdir(root.path("/tmp/dir").c_str(), 0755), 0);
    EXPECT_EQ(atomic_write_file(root.path("/tmp/dir"), "new", 0644, false), -1);
    EXPECT_EQ(errno, EISDIR);
    // A folder on the way is a file.
    EXPECT_EQ(atomic_write_file(root.path("/tmp/keep/x"), "new", 0644, false), -1);
    // Only ENOENT leads to making folders and a second try; ENOTDIR goes straight back to the
    // caller.
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(root.read_file("/tmp/keep"), "old");
    // A leftover ".dir.XXXXXX" would show up in this list.
    EXPECT_EQ(names_in(root.path("/tmp")), (std::vector<std::string>{"dir", "keep"}));
}

// A user points ROUTER_ROOT at an empty folder: the first write of a log
// line, a command record or a status file makes the folders it needs.
TEST(PrivateRootFolders, MadeOnFirstWriteBelowTheRootOnly)
{
    // Only lends its folder: it is not entered, and the root in use is the empty folder below it.
    rtest::PrivateRoot holder;
    const std::string empty = holder.dir() + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    const char* old = std::getenv("ROUTER_ROOT");
    // Copied, because setenv() may invalidate the text that getenv() returned. Later the pointer
    // only tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("ROUTER_ROOT", empty.c_str(), 1);
    // Follows each change of ROUTER_ROOT in this test, so that the next calls work with the new
    // value.
    router_root_reset_for_tests();

    log_open("kit");
    logmsg(3, "first line");  // the gate reads syslog_pri_ur: missing means 0
    EXPECT_FALSE(fs::exists(empty + "/var/log/messages"));
    // Opens the gate for level 3, and this first setting also creates /etc/nvram.db.
    ASSERT_EQ(nvram_set("syslog_pri_ur", "7"), 0);
    logmsg(3, "first line");
    router_record_command("event 1 1 15");
    EXPECT_EQ(atomic_write_file(router_path("/var/run/gnssd/status"), "up\n", 0644, false), 0);
    EXPECT_TRUE(fs::exists(empty + "/var/log/messages"));
    EXPECT_TRUE(fs::exists(empty + "/var/log/commands"));
    EXPECT_TRUE(fs::exists(empty + "/var/run/gnssd/status"));
    EXPECT_TRUE(fs::exists(empty + "/etc/nvram.db"));

    // Never outside the root, never without one.
    EXPECT_EQ(router_make_parent_dirs(holder.dir() + "/outside/x"), -1);
    // This path begins with the root's text but leaves it through "..".
    EXPECT_EQ(router_make_parent_dirs(empty + "/../outside/x"), -1);
    // "emptyx" shares the root's letters without being below it, so a plain prefix comparison
    // would wrongly take it.
    EXPECT_EQ(router_make_parent_dirs(empty + "x/y/z"), -1);
    EXPECT_FALSE(fs::exists(holder.dir() + "/outside"));
    EXPECT_EQ(router_make_parent_dirs(empty + "/a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(empty + "/a/b"));

    ::unsetenv("ROUTER_ROOT");
    router_root_reset_for_tests();
    // Without a root even a folder below the former one is refused.
    EXPECT_EQ(router_make_parent_dirs(empty + "/q/r"), -1);
    EXPECT_FALSE(fs::exists(empty + "/q"));
    if (old)
        ::setenv("ROUTER_ROOT", saved.c_str(), 1);
    router_root_reset_for_tests();
}

}  // namespace
