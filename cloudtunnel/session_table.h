// The open remote-access sessions, keyed by session id, under the
// program's only mutex.  Ids are 30 characters; at most 32 sessions.
#pragma once
#include "cloudtunnel/hashtable.h"

#include <cstdint>
#include <mutex>

struct ServiceInfo;

enum { RA_SESSION_BUCKETS = 32, RA_SESSION_ID_SIZE = 64 };

struct SessionNode {
    int32_t sock;                  // socket to the local service; > 0 while open
    char id[RA_SESSION_ID_SIZE];   // NUL-terminated
    hashtable_node link;
    const ServiceInfo* service;
    // Cloud data the local socket could not take yet: one allocation of
    // RA_SESSION_HOLD_CAP bytes while anything is held, freed once it has
    // drained.  The unsent bytes are hold[hold_off, hold_len).
    uint8_t* hold;
    int32_t hold_len;
    int32_t hold_off;
    uint32_t full_since_ms;  // when the hold last reached its limit (monotonic ms)
    int64_t dropped;         // cloud bytes dropped since the local service stalled
};

struct RASessionTable {
    std::mutex lock;
    hashtable table;
    hashtable_node* buckets[RA_SESSION_BUCKETS];
};

using RASessionCallback = void (*)(SessionNode* node, void* user_data);

int initSessionTable(RASessionTable* t);
int addOneSessionToTable(RASessionTable* t, const char* id, int sock, const ServiceInfo* service);
SessionNode* getOneSessionFromTable(RASessionTable* t, const char* id);
int isSessionInTable(RASessionTable* t, const char* id);
int releaseOneSessionFromTable(RASessionTable* t, const char* id);
int releaseAllSessionFromTable(RASessionTable* t);
// The callback must not call the table's operations (the mutex is not recursive).
int iterateEachSession(RASessionTable* t, RASessionCallback cb, void* user_data);
size_t getSessionNumFromTable(RASessionTable* t);
void freeSessionNode(SessionNode* node);
int sessionKeyEqual(const void* key, const hashtable_node* link);
