// One settings store file shared by every process of the router, as the
// nvram/nvtmp functions (nvram.h) use it.
//
// Reads: the process keeps an in-memory copy of the file.  Every set bumps a
// change counter kept in the lock file beside the store and mapped shared by
// all processes, so a get of an unchanged store is a memory read, and the
// first get after anybody's set reads the new file.  Once a second (and at
// every get when the counter cannot be mapped) a stat() of the file (inode,
// size, mtime) also catches a store put in place by hand.
//
// Values handed out by get are copies kept per thread and key: a thread's
// text for a key stays valid and unchanged until that thread gets the same
// key again (from the same store object).  A process holds at most one copy
// per key a thread has read, so its memory follows the store's size, never
// the number of changes.  copy() and compare() hand out nothing.
//
// Writes: under a lock file beside the store (flock), the file is read again,
// changed and written to a new file that replaces the old one by rename, so
// no update of another process is lost and a crash never leaves half a store.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class settings_store {
public:
    // name: "nvram" or "nvtmp" (log lines); abs_path: the store's path on
    // the router, taken below the private root when one is in force.
    // sync_sets: every set reaches the disk before it replaces the file, so
    // a power cut never leaves the persistent store empty or half written.
    settings_store(const char* name, const char* abs_path, bool sync_sets = false);
    ~settings_store();
    settings_store(const settings_store&) = delete;
    settings_store& operator=(const settings_store&) = delete;

    const char* get(std::string_view key);  // nullptr when missing
    // The value into *out (cleared when missing); false when missing.
    bool copy(std::string_view key, std::string* out);
    // 1 the key holds exactly text, 0 it holds another, -1 it is missing.
    int compare(std::string_view key, std::string_view text);
    // 0, or -1 when refused (logged) or when the file could not be written.
    int set(const char* key, const char* value);
    int unset(const char* key);
    // Writes the store with fsync of the file and of its folder.
    int commit();
    // Every entry, sorted by key.
    std::vector<std::pair<std::string, std::string>> entries();

    const char* name() const;

    // Test hook: bytes of value text held for this store, as the calling
    // thread sees it (the store's copy and this thread's handed copies).
    size_t value_bytes_for_tests();

    struct state;

private:
    state* st_;
};

// The two stores of the router: /etc/nvram.db and /tmp/.nvtmp.db.
settings_store& nvram_store();
settings_store& nvtmp_store();
