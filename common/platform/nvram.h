// Settings stores of the router: the persistent store (nvram, kept in
// /etc/nvram.db) and the volatile run-time store (nvtmp, /tmp/.nvtmp.db),
// both below the private root when one is in force.  Both are shared by
// every process of the system: a set in one process is seen by the next get
// of any other.  Every function is safe to call from several threads.
//
// A text returned by a get stays valid and unchanged until the same thread
// gets the same key again (nvram_get and nvram_safe_get of a key count as
// one; the two stores are apart), whatever is set meanwhile by this or
// another thread or process.  A caller may hold the texts of several keys at
// once; a caller that keeps a text past its next get of that key copies it
// first.  match and invmatch hand out nothing and replace no text.  The
// texts handed out are one copy per key and thread, so a process's memory
// follows the store's size however often values change.  Keys are 1 to 128 bytes and may
// not hold '=', '/', white space or control characters; values may hold any
// byte but NUL, up to 65536 bytes.  A set or unset outside these limits is
// refused with a log line (priority 3), never shortened.  A store file found
// damaged is reported once in the log and read as far as it is sound.
//
// A set reaches the file at once (readers in other processes see it); commit
// makes the persistent store durable on the medium (fsync of the file and of
// its folder).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Persistent store.
const char* nvram_get(const char* key);        // NULL when missing
const char* nvram_safe_get(const char* key);   // "" when missing
int nvram_match(const char* key, const char* text);     // 1: holds exactly text; 0 when missing
int nvram_invmatch(const char* key, const char* text);  // 1: holds another text; 0 when missing
int nvram_set(const char* key, const char* value);      // 0, or -1 refused (logged)
int nvram_unset(const char* key);
int nvram_commit(void);                                  // durable on disk
// Commits made by this process so far (tests check that a step commits once).
unsigned nvram_commit_count(void);

// Volatile store: the same operations, no commit.
const char* nvtmp_get(const char* key);
const char* nvtmp_safe_get(const char* key);
int nvtmp_match(const char* key, const char* text);
int nvtmp_invmatch(const char* key, const char* text);
int nvtmp_set(const char* key, const char* value);
int nvtmp_unset(const char* key);

#ifdef __cplusplus
}
#endif
