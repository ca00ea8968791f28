// A chained hash table whose nodes are links embedded in the caller's
// records; the caller supplies the bucket array and the hash and equal
// functions, the table allocates nothing.  A broken precondition (NULL
// table, NULL node) stops the program with an assertion.
#pragma once
#include <cstddef>
#include <cstdint>

struct hashtable_node {
    hashtable_node* next;
};

// The value an unlinked node's next is set to.
#define HASHTABLE_POISON (reinterpret_cast<hashtable_node*>(0x100))

using hashtable_hash_fn = uint32_t (*)(const void* key);
using hashtable_equal_fn = int (*)(const void* key, const hashtable_node* node);
using hashtable_replace_fn = void (*)(hashtable_node* old_node, hashtable_node* new_node, void* user_data);

struct hashtable {
    hashtable_node** buckets;
    hashtable_hash_fn hash;
    hashtable_equal_fn equal;
    hashtable_replace_fn replace;  // may be NULL
    void* user_data;
    unsigned num_buckets;
    size_t size;
};

void hashtable_init(hashtable* t, hashtable_node** bucket_array, unsigned num_buckets,
                    hashtable_hash_fn hash, hashtable_equal_fn equal,
                    hashtable_replace_fn replace, void* user_data);
// For a bucket array already cleared (asserts every head is NULL).
void hashtable_fast_init(hashtable* t, hashtable_node** bucket_array, unsigned num_buckets,
                         hashtable_hash_fn hash, hashtable_equal_fn equal,
                         hashtable_replace_fn replace, void* user_data);
void hashtable_insert(hashtable* t, const void* key, hashtable_node* node);
hashtable_node* hashtable_lookup_key(hashtable* t, const void* key);
void hashtable_remove_key(hashtable* t, const void* key);
int hashtable_contains_key(hashtable* t, const void* key);
int hashtable_empty(const hashtable* t);
size_t hashtable_size(const hashtable* t);
unsigned hashtable_num_buckets(const hashtable* t);
hashtable_node** hashtable_bucket_array(const hashtable* t);
void hashtable_remove_all(hashtable* t);

// djb2 over a NUL-terminated string, bytes taken as signed.
uint32_t hash_string(const char* s);
