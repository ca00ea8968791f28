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
// Values handed out are interned in a pool that only grows: the same value
// always gives the same pointer, and a pointer stays valid and unchanged for
// the life of the process.
//
// Writes: under a lock file beside the store (flock), the file is read again,
// changed and written to a new file that replaces the old one by rename, so
// no update of another process is lost and a crash never leaves half a store.
#pragma once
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
    // 0, or -1 when refused (logged) or when the file could not be written.
    int set(const char* key, const char* value);
    int unset(const char* key);
    // Writes the store with fsync of the file and of its folder.
    int commit();
    // Every entry, sorted by key.
    std::vector<std::pair<std::string, std::string>> entries();

    const char* name() const;

    struct state;

private:
    state* st_;
};

// The two stores of the router: /etc/nvram.db and /tmp/.nvtmp.db.
settings_store& nvram_store();
settings_store& nvtmp_store();
