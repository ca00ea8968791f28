/*
 * Keeps the chains of an intrusive hash table: a key hashes to one bucket, whose singly linked
 * list runs through the callers' own nodes. Insert, lookup and removal walk that list with the
 * caller's equal function, so keys that compare equal must also hash alike. Inserting under a
 * present key swaps the node in place, so size counts distinct keys. Nodes are linked and unlinked
 * here but not freed, so a record must stay alive while it is in the table.
 */
#include "cloudtunnel/hashtable.h"

#include <cstdio>
#include <cstdlib>

// The table's preconditions hold in every build: a broken one stops the
// program with the expression, the file and the function.
#define assert(e)                                                                  \
    do {                                                                           \
        if (!(e)) {                                                                \
            fprintf(stderr, "assertion \"%s\" failed: file \"%s\", function \"%s\"\n", #e, \
                    __FILE__, __func__);                                           \
            abort();                                                               \
        }                                                                          \
    } while (0)

// With 16 buckets, the key "a" under hash_string is 5381 * 33 + 97 = 177670 and lands in bucket 6.
static hashtable_node** bucket_of(hashtable* t, const void* key)
{
    return &t->buckets[t->hash(key) % t->num_buckets];
}

// Sets size to 0 without looking at the buckets, so both callers first make sure that the heads
// are null.
static void set_fields(hashtable* t, hashtable_node** bucket_array, unsigned num_buckets,
                       hashtable_hash_fn hash, hashtable_equal_fn equal,
                       hashtable_replace_fn replace, void* user_data)
{
    t->buckets = bucket_array;
    t->num_buckets = num_buckets;
    t->hash = hash;
    t->equal = equal;
    t->replace = replace;
    t->user_data = user_data;
    t->size = 0;
}

void hashtable_init(hashtable* t, hashtable_node** bucket_array, unsigned num_buckets,
                    hashtable_hash_fn hash, hashtable_equal_fn equal,
                    hashtable_replace_fn replace, void* user_data)
{
    assert(t && bucket_array && num_buckets > 0 && hash && equal);
    for (unsigned i = 0; i < num_buckets; ++i)
        bucket_array[i] = nullptr;
    set_fields(t, bucket_array, num_buckets, hash, equal, replace, user_data);
}

void hashtable_fast_init(hashtable* t, hashtable_node** bucket_array, unsigned num_buckets,
                         hashtable_hash_fn hash, hashtable_equal_fn equal,
                         hashtable_replace_fn replace, void* user_data)
{
    assert(t && bucket_array && num_buckets > 0 && hash && equal);
    for (unsigned i = 0; i < num_buckets; ++i)
        assert(!bucket_array[i]);
    set_fields(t, bucket_array, num_buckets, hash, equal, replace, user_data);
}

void hashtable_insert(hashtable* t, const void* key, hashtable_node* node)
{
    assert(t && node);
    for (hashtable_node** pp = bucket_of(t, key); *pp; pp = &(*pp)->next) {
        hashtable_node* old = *pp;
        if (t->equal(key, old)) {
            // The old node's next must be read before the poison below overwrites it.
            node->next = old->next;
            *pp = node;
            old->next = HASHTABLE_POISON;
            // Runs last, when the old node is out of the chain, so the callback may release its
            // record. Size stays as it was.
            if (t->replace)
                t->replace(old, node, t->user_data);
            return;
        }
    }
    // The bucket is looked up again because the walk left pp at the chain's end.
    hashtable_node** head = bucket_of(t, key);
    node->next = *head;
    *head = node;
    ++t->size;
}

hashtable_node* hashtable_lookup_key(hashtable* t, const void* key)
{
    assert(t);
    for (hashtable_node* n = *bucket_of(t, key); n; n = n->next)
        if (t->equal(key, n))
            return n;
    return nullptr;
}

void hashtable_remove_key(hashtable* t, const void* key)
{
    assert(t);
    // pp is the link that leads to the node, so the head and a middle node are removed by the same
    // assignment. An absent key changes nothing.
    for (hashtable_node** pp = bucket_of(t, key); *pp; pp = &(*pp)->next) {
        hashtable_node* n = *pp;
        if (t->equal(key, n)) {
            *pp = n->next;
            n->next = HASHTABLE_POISON;
            --t->size;
            return;
        }
    }
}

int hashtable_contains_key(hashtable* t, const void* key) { return hashtable_lookup_key(t, key) ? 1 : 0; }

int hashtable_empty(const hashtable* t)
{
    assert(t);
    return t->size == 0;
}

size_t hashtable_size(const hashtable* t)
{
    assert(t);
    return t->size;
}

unsigned hashtable_num_buckets(const hashtable* t)
{
    assert(t);
    return t->num_buckets;
}

hashtable_node** hashtable_bucket_array(const hashtable* t)
{
    assert(t);
    return t->buckets;
}

void hashtable_remove_all(hashtable* t)
{
    assert(t);
    if (t->size == 0)
        return;
    // Only the heads are cleared; the dropped nodes keep their old next instead of the poison.
    for (unsigned i = 0; i < t->num_buckets; ++i)
        t->buckets[i] = nullptr;
    t->size = 0;
}

uint32_t hash_string(const char* s)
{
    assert(s);
    uint32_t h = 5381;
    // A byte above 0x7f lowers the hash: 0xe9 counts as -23, added modulo 2^32. The casts give the
    // same result whether plain char is signed or not.
    for (; *s; ++s)
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return h;
}
