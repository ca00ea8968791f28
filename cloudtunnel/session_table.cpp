/*
 * Keeps the open sessions in an intrusive hash table: each heap-allocated node carries its own
 * link, so lookups get back a link and step from it to the node around it. Initialise the table
 * before any other call. Adding, finding, releasing and iterating take the table's mutex, and
 * releasing a session unlinks its node before the node's socket and memory go.
 */
#include "cloudtunnel/session_table.h"

#include "cloudtunnel/ct_log.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

static SessionNode* node_of(const hashtable_node* link)
{
    // Subtracts the link's offset within the node, so the link must be one embedded in a
    // SessionNode.
    return reinterpret_cast<SessionNode*>(reinterpret_cast<uintptr_t>(link) - offsetof(SessionNode, link));
}

static uint32_t session_hash(const void* key) { return hash_string(static_cast<const char*>(key)); }

int sessionKeyEqual(const void* key, const hashtable_node* link)
{
    const char* k = static_cast<const char*>(key);
    const SessionNode* n = node_of(link);
    size_t kl = strlen(k);
    // Lengths are compared first, so a key that is only a prefix of a stored id does not match.
    return kl == strnlen(n->id, sizeof n->id) && memcmp(k, n->id, kl) == 0;
}

int initSessionTable(RASessionTable* t)
{
    if (!t)
        return -1;
    memset(t->buckets, 0, sizeof t->buckets);
    hashtable_fast_init(&t->table, t->buckets, RA_SESSION_BUCKETS, session_hash, sessionKeyEqual,
                        nullptr, nullptr);
    return 0;
}

int addOneSessionToTable(RASessionTable* t, const char* id, int sock, const ServiceInfo* service)
{
    std::lock_guard<std::mutex> g(t->lock);
    auto* n = new (std::nothrow) SessionNode{};
    if (!n) {
        CT_LOG(4, "session node create failed");
        return -1;
    }
    n->sock = sock;
    // Ids longer than 63 characters are cut to fit.
    snprintf(n->id, sizeof n->id, "%s", id);
    n->service = service;
    hashtable_insert(&t->table, n->id, &n->link);
    return 0;
}

SessionNode* getOneSessionFromTable(RASessionTable* t, const char* id)
{
    std::lock_guard<std::mutex> g(t->lock);
    hashtable_node* l = hashtable_lookup_key(&t->table, id);
    return l ? node_of(l) : nullptr;
}

// Returns 0 when the session exists and -1 when it does not, so a plain truth test reads
// backwards.
int isSessionInTable(RASessionTable* t, const char* id) { return getOneSessionFromTable(t, id) ? 0 : -1; }

int releaseOneSessionFromTable(RASessionTable* t, const char* id)
{
    // The lookup takes and drops the mutex itself, so it has to come before the lock below. An
    // unknown id also returns 0.
    SessionNode* n = getOneSessionFromTable(t, id);
    if (!n) {
        CT_LOG(6, "sessionID:%s had release!", id);
        return 0;
    }
    std::lock_guard<std::mutex> g(t->lock);
    hashtable_remove_key(&t->table, n->id);
    freeSessionNode(n);
    return 0;
}

int releaseAllSessionFromTable(RASessionTable* t)
{
    std::lock_guard<std::mutex> g(t->lock);
    for (unsigned i = 0; i < RA_SESSION_BUCKETS; ++i) {
        hashtable_node* l = t->buckets[i];
        while (l) {
            // The link lives inside the node, so the next one is read before the node is freed.
            hashtable_node* next = l->next;
            SessionNode* n = node_of(l);
            hashtable_remove_key(&t->table, n->id);
            freeSessionNode(n);
            l = next;
        }
    }
    return 0;
}

int iterateEachSession(RASessionTable* t, RASessionCallback cb, void* user_data)
{
    std::lock_guard<std::mutex> g(t->lock);
    for (unsigned i = 0; i < RA_SESSION_BUCKETS; ++i) {
        for (hashtable_node* l = t->buckets[i]; l;) {
            hashtable_node* next = l->next;
            if (cb)
                cb(node_of(l), user_data);
            l = next;
        }
    }
    return 0;
}

size_t getSessionNumFromTable(RASessionTable* t) { return hashtable_size(&t->table); }

void freeSessionNode(SessionNode* node)
{
    if (!node)
        return;
    // Descriptor 0 counts as no socket and is not closed.
    if (node->sock > 0) {
        close(node->sock);
        node->sock = 0;
    }
    // The hold comes from the C allocator and may be null, while the node came from new. The
    // service is only pointed to, so it is left alone.
    free(node->hold);
    delete node;
}
