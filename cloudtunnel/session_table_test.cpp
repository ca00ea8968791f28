/*
 * Checks the string hash, the intrusive hash table and the session table, from the bottom up. The
 * table tests embed a link in their own records and pass in the bucket array, so they can watch
 * nodes being chained, replaced and poisoned. The session tests go through the fixture, which sets
 * up a private root and an empty table first and releases whatever a test leaves behind. Where the
 * order of a walk matters, ids are picked by hash so that their buckets are known in advance.
 */
#include "cloudtunnel/session_table.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The table holds pointers to link, not copies of the record, so a Rec must stay at its address
// while it is inserted.
struct Rec {
    const char* key;
    hashtable_node link;
};

// Steps back from the embedded link to its record; valid only for a node that sits inside a Rec.
Rec* rec_of(hashtable_node* l) { return reinterpret_cast<Rec*>(reinterpret_cast<char*>(l) - offsetof(Rec, link)); }
uint32_t rec_hash(const void* k) { return hash_string(static_cast<const char*>(k)); }
// Nonzero means equal, the reverse of strcmp. The const_cast only satisfies rec_of; nothing is
// written.
int rec_equal(const void* k, const hashtable_node* l)
{
    return strcmp(static_cast<const char*>(k), rec_of(const_cast<hashtable_node*>(l))->key) == 0;
}

struct Replaced {
    hashtable_node* old_node = nullptr;
    hashtable_node* new_node = nullptr;
    hashtable_node* old_next = nullptr;
};
// u is the last argument of hashtable_init. o->next is copied during the call, which lets the test
// prove that the old node was already unlinked by then.
void on_replace(hashtable_node* o, hashtable_node* n, void* u)
{
    auto* r = static_cast<Replaced*>(u);
    r->old_node = o;
    r->new_node = n;
    r->old_next = o->next;
}

TEST(HashString, Djb2WithSignedBytes)
{
    EXPECT_EQ(hash_string(""), 5381u);
    // Each byte is added after multiplying by 33: 5381 * 33 + 97 = 177670.
    EXPECT_EQ(hash_string("a"), 177670u);
    // 0x80 adds 128 - 256.
    EXPECT_EQ(hash_string("\x80"), 5381u * 33u - 128u);
    EXPECT_EQ(hash_string("ab"), 177670u * 33u + 'b');
}

TEST(Hashtable, InsertReplaceLookupRemove)
{
    hashtable t;
    hashtable_node* buckets[4];
    Replaced rep;
    hashtable_init(&t, buckets, 4, rec_hash, rec_equal, on_replace, &rep);
    EXPECT_TRUE(hashtable_empty(&t));

    Rec a{"a", {}}, b{"b", {}}, a2{"a", {}};
    hashtable_insert(&t, a.key, &a.link);
    hashtable_insert(&t, b.key, &b.link);
    EXPECT_EQ(hashtable_size(&t), 2u);
    EXPECT_EQ(hashtable_lookup_key(&t, "a"), &a.link);

    hashtable_insert(&t, a2.key, &a2.link);  // same key: replaces, size stays
    EXPECT_EQ(hashtable_size(&t), 2u);
    EXPECT_EQ(hashtable_lookup_key(&t, "a"), &a2.link);
    EXPECT_EQ(rep.old_node, &a.link);
    EXPECT_EQ(rep.new_node, &a2.link);
    EXPECT_EQ(rep.old_next, HASHTABLE_POISON);

    hashtable_remove_key(&t, "zz");  // absent: nothing changes
    EXPECT_EQ(hashtable_size(&t), 2u);
    hashtable_remove_key(&t, "b");
    hashtable_remove_key(&t, "b");
    EXPECT_EQ(hashtable_size(&t), 1u);
    EXPECT_EQ(b.link.next, HASHTABLE_POISON);
    EXPECT_EQ(hashtable_contains_key(&t, "b"), 0);
    EXPECT_EQ(hashtable_contains_key(&t, "a"), 1);
    hashtable_remove_all(&t);
    EXPECT_TRUE(hashtable_empty(&t));
    EXPECT_EQ(hashtable_lookup_key(&t, "a"), nullptr);
}

TEST(Hashtable, ChainsCollidingKeysInOneBucket)
{
    hashtable t;
    // One bucket puts all keys on the same chain, whatever they hash to.
    hashtable_node* buckets[1];
    hashtable_init(&t, buckets, 1, rec_hash, rec_equal, nullptr, nullptr);
    std::vector<std::string> keys{"k1", "k2", "k3", "k4"};
    std::vector<Rec> recs;
    recs.reserve(keys.size());
    for (auto& k : keys)
        recs.push_back(Rec{k.c_str(), {}});
    // Inserted only after recs has stopped growing, since a reallocation would move links the
    // table points to.
    for (auto& r : recs)
        hashtable_insert(&t, r.key, &r.link);
    hashtable_remove_key(&t, "k2");
    for (auto& r : recs)
        EXPECT_EQ(hashtable_contains_key(&t, r.key), strcmp(r.key, "k2") != 0) << r.key;
    EXPECT_EQ(hashtable_size(&t), 3u);
}

TEST(HashtableDeath, BrokenPreconditionsStop)
{
    // The null first entry makes the check look further than index 0 to find the uncleared one.
    // EXPECT_DEATH runs its statement in a child process, so t and buckets stay unchanged here.
    hashtable_node* buckets[2] = {nullptr, reinterpret_cast<hashtable_node*>(8)};
    hashtable t;
    EXPECT_DEATH(hashtable_init(&t, buckets, 0, rec_hash, rec_equal, nullptr, nullptr), "num_buckets > 0");
    EXPECT_DEATH(hashtable_fast_init(&t, buckets, 2, rec_hash, rec_equal, nullptr, nullptr), "bucket_array");
    EXPECT_DEATH(hashtable_insert(&t, "a", nullptr), "&& node");
}

struct SessionTableTest : ::testing::Test {
    rtest::PrivateRoot root;
    RASessionTable t;
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("ali_iot_log_en", "1");
        ASSERT_EQ(initSessionTable(&t), 0);
    }
    void TearDown() override { releaseAllSessionFromTable(&t); }
};

// Finds n ids that fall into distinct buckets, in bucket order.
std::vector<std::string> ids_one_per_bucket(int n)
{
    std::vector<std::string> out(RA_SESSION_BUCKETS);
    // Ends only when n buckets are filled, so n must not exceed RA_SESSION_BUCKETS; ids whose
    // bucket is taken are dropped.
    for (int i = 0; n > 0; ++i) {
        std::string id = "session" + std::to_string(i);
        auto& slot = out[hash_string(id.c_str()) % RA_SESSION_BUCKETS];
        if (slot.empty()) {
            slot = id;
            --n;
        }
    }
    std::vector<std::string> ids;
    for (auto& s : out)
        if (!s.empty())
            ids.push_back(s);
    return ids;
}

TEST_F(SessionTableTest, AddFindReleaseClosesTheSocket)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The table takes over fds[0]; fds[1] stays with the test, which closes it.
    ASSERT_EQ(addOneSessionToTable(&t, "abc", fds[0], nullptr), 0);
    EXPECT_EQ(getSessionNumFromTable(&t), 1u);
    SessionNode* n = getOneSessionFromTable(&t, "abc");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->sock, fds[0]);
    EXPECT_STREQ(n->id, "abc");
    // 0 means found and -1 absent, so the result can't be read as a boolean.
    EXPECT_EQ(isSessionInTable(&t, "abc"), 0);
    EXPECT_EQ(isSessionInTable(&t, "ab"), -1);  // same prefix, other length
    EXPECT_EQ(getOneSessionFromTable(&t, "abcd"), nullptr);

    EXPECT_EQ(releaseOneSessionFromTable(&t, "abc"), 0);
    EXPECT_EQ(getSessionNumFromTable(&t), 0u);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed with the session
    close(fds[1]);
}

TEST_F(SessionTableTest, ReleasingAnUnknownIdOnlyLogs)
{
    ASSERT_EQ(addOneSessionToTable(&t, "keep", -1, nullptr), 0);
    EXPECT_EQ(releaseOneSessionFromTable(&t, "gone"), 0);
    EXPECT_EQ(getSessionNumFromTable(&t), 1u);
    EXPECT_NE(root.messages().find("6 "), std::string::npos) << root.messages();
    EXPECT_NE(root.messages().find("sessionID:gone had release!"), std::string::npos);
}

TEST_F(SessionTableTest, IterateVisitsBucketsInOrderAndReleaseAllEmpties)
{
    std::vector<std::string> seen;
    auto collect = [](SessionNode* n, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(n->id); };
    iterateEachSession(&t, collect, &seen);
    EXPECT_TRUE(seen.empty());

    auto ids = ids_one_per_bucket(5);
    // Added in reverse, so a walk in insertion order would fail the comparison below.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        ASSERT_EQ(addOneSessionToTable(&t, it->c_str(), -1, nullptr), 0);
    iterateEachSession(&t, collect, &seen);
    EXPECT_EQ(seen, ids);
    iterateEachSession(&t, nullptr, nullptr);

    ASSERT_EQ(releaseAllSessionFromTable(&t), 0);
    EXPECT_EQ(getSessionNumFromTable(&t), 0u);
    for (auto& id : ids)
        EXPECT_EQ(getOneSessionFromTable(&t, id.c_str()), nullptr);
}

}  // namespace
