#include "common/platform/nvram.h"

#include <atomic>

#include "common/platform/store.h"


namespace {
// Compared in the store: a match hands out no text, so it never replaces
// a text the caller holds from a get of the same key.
int store_match(settings_store& s, const char* key, const char* text)
{
    return key && text && s.compare(key, text) == 1;
}
// A missing key is neither the given text nor another one.
int store_invmatch(settings_store& s, const char* key, const char* text)
{
    return key && text && s.compare(key, text) == 0;
}
const char* store_get(settings_store& s, const char* key) { return key ? s.get(key) : nullptr; }
const char* or_empty(const char* v) { return v ? v : ""; }
}  // namespace

const char* nvram_get(const char* key) { return store_get(nvram_store(), key); }
const char* nvram_safe_get(const char* key) { return or_empty(nvram_get(key)); }
int nvram_match(const char* key, const char* text) { return store_match(nvram_store(), key, text); }
int nvram_invmatch(const char* key, const char* text) { return store_invmatch(nvram_store(), key, text); }
int nvram_set(const char* key, const char* value) { return nvram_store().set(key, value); }
int nvram_unset(const char* key) { return nvram_store().unset(key); }
namespace {
std::atomic<unsigned> g_commits{0};
}
int nvram_commit(void)
{
    g_commits.fetch_add(1, std::memory_order_relaxed);
    return nvram_store().commit();
}
unsigned nvram_commit_count(void) { return g_commits.load(std::memory_order_relaxed); }

const char* nvtmp_get(const char* key) { return store_get(nvtmp_store(), key); }
const char* nvtmp_safe_get(const char* key) { return or_empty(nvtmp_get(key)); }
int nvtmp_match(const char* key, const char* text) { return store_match(nvtmp_store(), key, text); }
int nvtmp_invmatch(const char* key, const char* text) { return store_invmatch(nvtmp_store(), key, text); }
int nvtmp_set(const char* key, const char* value) { return nvtmp_store().set(key, value); }
int nvtmp_unset(const char* key) { return nvtmp_store().unset(key); }
