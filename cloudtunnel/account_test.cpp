#include "cloudtunnel/account.h"

#include "tests/support/harness.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// A hash of password made now, with a fresh salt of the given method.
std::string hashOf(const char* password, const char* prefix)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    const char* h = crypt_r(password, salt, &data);
    EXPECT_NE(h, nullptr);
    return h ? h : "";
}

TEST(AccountTest, PasswdAndShadowHashes)
{
    rtest::PrivateRoot root;
    root.enter();
    const std::string sha = hashOf("right pass", "$6$");
    const std::string yes = hashOf("right pass", "$y$");
    const std::string other = hashOf("other pass", "$6$");
    root.write_file("/etc/passwd",
                    "root:x:0:0:root:/root:/bin/sh\n"
                    "plain:" + sha + ":1000:1000::/home/plain:/bin/sh\n"
                    "shadowed:x:1001:1001::/home/s:/bin/sh\n"
                    "hashed:##hashed:1002:1002::/home/h:/bin/sh\n"
                    "borrow:##shadowed:1003:1003::/home/b:/bin/sh\n"
                    "locked:@" + sha + ":1004:1004::/:/bin/sh\n"
                    "noshadow:x:1005:1005::/:/bin/sh\n"
                    "empty::1006:1006::/:/bin/sh\n");
    root.write_file("/etc/shadow",
                    "root:*:19000:0:99999:7:::\n"
                    "shadowed:" + yes + ":19000:0:99999:7:::\n"
                    "hashed:" + sha + ":19000:0:99999:7:::\n"
                    "borrow:" + other + ":19000:0:99999:7:::\n",
                    0600);
    struct Case {
        const char* user;
        const char* password;
        int rc;
    } cases[] = {
        {"plain", "right pass", 0},
        {"plain", "wrong pass", -1},
        {"plain", "", -1},
        {"shadowed", "right pass", 0},      // "x": the shadow hash
        {"shadowed", "right pas", -1},
        {"hashed", "right pass", 0},        // "##" and its own name: the shadow hash
        {"borrow", "other pass", -1},       // "##" and another name: taken as the hash itself
        {"borrow", "right pass", -1},
        {"locked", "right pass", -1},       // a hash starting with '@' never verifies
        {"noshadow", "x", -1},              // "x" without a shadow entry
        {"empty", "", -1},                  // no hash: nothing verifies
        {"root", "anything", -1},
        {"nobody-here", "right pass", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifySystemAccount(c.user, c.password), c.rc) << c.user << " / " << c.password;
    // The password never reaches the log.
    EXPECT_EQ(root.messages().find("right pass"), std::string::npos);
}

TEST(AccountTest, NoAccountDatabase)
{
    rtest::PrivateRoot root;
    root.enter();
    EXPECT_EQ(verifySystemAccount("root", "x"), -1);
    EXPECT_EQ(verifySystemAccount(nullptr, "x"), -1);
}

}  // namespace
