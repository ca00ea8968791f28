#include "common/platform/store.h"

#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/store_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// A store file beyond this is not one of ours: reading stops there (and
// reports the store as cut short), and a set that would grow past it is
// refused.
constexpr size_t STORE_FILE_MAX = 32u << 20;

// The lock file beside a store also carries the store's change counter in
// its first four bytes, mapped shared by every process: a get whose counter
// is unchanged needs no system call at all.  A 32-bit counter, because that
// is what the router's processor updates atomically.
constexpr off_t COUNTER_FILE_SIZE = 4096;
// Even with an unchanged counter the file is looked at this often, for
// stores replaced by hand rather than through the store functions.
constexpr long RECHECK_MS = 1000;

using counter_ref = std::atomic_ref<uint32_t>;
static_assert(counter_ref::is_always_lock_free, "the change counter is shared between processes");

long coarse_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct sv_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtime_s = 0;
    long mtime_ns = 0;

    static file_id of(const struct stat& st)
    {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    bool operator==(const file_id&) const = default;
};

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A text fit for one log line: a key that was refused may hold anything.
std::string printable(std::string_view s)
{
    std::string out;
    for (unsigned char c : s.substr(0, 64)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    if (s.size() > 64) out += "...";
    return out;
}

void make_dirs(const std::string& dir)
{
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
    }
}

}  // namespace

struct settings_store::state {
    std::mutex mu;
    std::string name;
    std::string abs_path;

    // Where the store lives under the private root it was bound to.
    bool bound = false;
    std::string bound_root;
    std::string path, lock_path, tmp_path, dir;

    // In-memory copy of the file (nothing cached until checked).
    bool sync_sets = false;  // fsync every set, not only a commit
    bool checked = false;
    bool have_file = false;
    file_id id;
    // Each text carries a version, new at every change, so a thread's
    // handed-out copy is refreshed only when the text changed.
    struct held_value {
        std::string text;
        uint64_t version = 0;
    };
    std::unordered_map<std::string, held_value, sv_hash, std::equal_to<>> map;
    uint64_t last_version = 0;
    uint32_t store_id = 0;  // this store among the process's stores, for the handed copies

    // The shared change counter (nullptr until the lock file exists).
    uint32_t* counter = nullptr;
    bool counter_writable = false;
    dev_t counter_dev = 0;
    ino_t counter_ino = 0;
    uint32_t seen_counter = 0;  // counter value the copy was checked at
    long checked_ms = 0;        // when the file was last looked at

    // The damaged file already reported, so each is reported once.
    bool reported = false;
    file_id reported_id;

    std::vector<std::string> pending_log;  // written once mu is released

    void forget_file()
    {
        map.clear();
        have_file = false;
    }

    void unmap_counter()
    {
        if (counter) ::munmap(counter, COUNTER_FILE_SIZE);
        counter = nullptr;
        counter_writable = false;
    }

    // Maps the counter of the lock file open at fd (lock files of an older
    // size are grown by writers only, so a reader never maps past the end).
    void map_counter(int fd, bool writable)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0) return;
        if (counter && counter_dev == st.st_dev && counter_ino == st.st_ino &&
            (counter_writable || !writable))
            return;
        if (st.st_size < COUNTER_FILE_SIZE) {
            if (!writable || ::ftruncate(fd, COUNTER_FILE_SIZE) != 0) return;
        }
        void* m = ::mmap(nullptr, COUNTER_FILE_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                         MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return;
        unmap_counter();
        counter = static_cast<uint32_t*>(m);
        counter_writable = writable;
        counter_dev = st.st_dev;
        counter_ino = st.st_ino;
    }

    // The lock file is made by the first set (a get never creates a file):
    // until the counter is mapped, every get costs a stat().
    void find_counter()
    {
        struct stat st;
        if (counter && ::stat(lock_path.c_str(), &st) == 0 && st.st_dev == counter_dev &&
            st.st_ino == counter_ino)
            return;
        bool writable = true;
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            writable = false;
            fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) return;
        map_counter(fd, writable);
        ::close(fd);
    }

    bool file_unchanged()
    {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return !have_file;
        return have_file && id == file_id::of(st);
    }

    // Writers, under the lock: a bump tells every process to look again.
    void bump_counter(int lock_fd)
    {
        map_counter(lock_fd, true);
        if (counter && counter_writable) {
            seen_counter = counter_ref(*counter).fetch_add(1, std::memory_order_acq_rel) + 1;
            return;
        }
        // No shared mapping to be had: bump through the file (readers may
        // see a torn value, which only makes them look once more).
        uint32_t c = 0;
        if (::pread(lock_fd, &c, sizeof c, 0) != static_cast<ssize_t>(sizeof c)) c = 0;
        ++c;
        if (::pwrite(lock_fd, &c, sizeof c, 0) != static_cast<ssize_t>(sizeof c))
            pending_log.push_back(name + ": cannot mark change in " + lock_path + ": " + std::strerror(errno));
    }

    // Tests move from one private root to the next within one process.
    void bind()
    {
        const std::string& root = router_root();
        if (bound && root == bound_root) return;
        forget_file();
        unmap_counter();
        checked = false;
        reported = false;
        bound = true;
        bound_root = root;
        path = router_path(abs_path);
        lock_path = path + ".lock";
        tmp_path = path + ".new";
        size_t slash = path.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }

    void load()
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            forget_file();
            return;
        }
        std::string bytes;
        bytes.resize(std::min<size_t>(static_cast<size_t>(st.st_size), STORE_FILE_MAX));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);

        store_parse_result r =
            store_parse({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        // Keys that stay keep their nodes: a reload allocates only for new keys.
        std::unordered_set<std::string_view> present;
        present.reserve(r.entries.size());
        for (const store_entry& e : r.entries) {
            present.insert(e.key);
            auto it = map.find(e.key);
            if (it == map.end()) {
                map.emplace(std::string(e.key), held_value{std::string(e.value), ++last_version});
            } else if (it->second.text != e.value) {
                it->second.text.assign(e.value);
                it->second.version = ++last_version;
            }
        }
        if (present.size() != map.size())
            std::erase_if(map, [&](const auto& kv) { return !present.contains(kv.first); });
        ::close(fd);
        have_file = true;
        id = file_id::of(st);

        if (!r.sound && !(reported && reported_id == id)) {
            reported = true;
            reported_id = id;
            pending_log.push_back(name + ": store " + path + " damaged at byte " +
                                  std::to_string(r.sound_bytes) + " (" + r.problem +
                                  "), read as far as sound");
        }
    }

    // Brings the copy up to date with the file.  While the shared counter
    // is unchanged a get makes no system call (a stat() once a second, for
    // stores replaced by hand); a changed counter means a new file to read.
    // Without a counter, one stat() a get tells whether the file changed.
    void refresh()
    {
        bind();
        long now = coarse_ms();
        if (!counter) {
            if (checked && file_unchanged()) return;
            find_counter();
            if (!counter) {
                load();
                checked = true;
                return;
            }
            checked = false;
        }
        uint32_t c = counter_ref(*counter).load(std::memory_order_acquire);
        if (checked && c == seen_counter) {
            if (now - checked_ms < RECHECK_MS) return;
            checked_ms = now;
            if (file_unchanged()) return;
            find_counter();  // a store put in place by hand may come with a new lock file
            c = counter_ref(*counter).load(std::memory_order_acquire);
        }
        seen_counter = c;
        checked_ms = now;
        load();
        checked = true;
    }

    // Applies one change (value nullptr: remove key; key nullptr: none, for
    // commit) under the lock file and writes the store anew.
    int write_change(const char* key, const char* value, bool durable)
    {
        // Readable by all: it holds no setting, only the change counter.
        int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_fd < 0 && errno == ENOENT) {
            make_dirs(dir);
            lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
        if (lock_fd < 0) {
            pending_log.push_back(name + ": cannot open " + lock_path + ": " + std::strerror(errno));
            return -1;
        }
        int rc;
        while ((rc = ::flock(lock_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            pending_log.push_back(name + ": cannot lock " + lock_path + ": " + std::strerror(errno));
            ::close(lock_fd);
            return -1;
        }
        rc = write_locked(key, value, durable, lock_fd);
        // Unlocked by hand: the counter's mapping may keep this open file,
        // and with it the lock, alive past close().
        ::flock(lock_fd, LOCK_UN);
        ::close(lock_fd);
        return rc;
    }

    int write_locked(const char* key, const char* value, bool durable, int lock_fd)
    {
        // What other processes wrote before we took the lock: their bumps
        // were made under it, so the counter tells.  A store put in place by
        // hand bumps nothing, and the once-a-second look may not have come
        // yet: one stat() here keeps a set from writing over it.
        refresh();
        if (!file_unchanged()) load();
        if (key && !durable) {
            auto cur = map.find(std::string_view(key));
            bool same = value ? (cur != map.end() && cur->second.text == value)
                              : cur == map.end();
            if (same) return 0;
        }
        std::map<std::string, std::string_view, std::less<>> sorted;
        for (const auto& [k, v] : map) sorted.emplace(k, v.text);
        if (key) {
            if (value)
                sorted[key] = value;
            else
                sorted.erase(std::string(key));
        }
        std::string text = store_format(sorted);
        if (text.size() > STORE_FILE_MAX) {
            pending_log.push_back(name + ": store full, " + printable(key ? key : "") + " not set");
            return -1;
        }

        int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            pending_log.push_back(name + ": cannot write " + tmp_path + ": " + std::strerror(errno));
            return -1;
        }
        struct stat st;
        if (!write_all(fd, text) || ((durable || sync_sets) && ::fsync(fd) != 0) || ::fstat(fd, &st) != 0 ||
            ::rename(tmp_path.c_str(), path.c_str()) != 0) {
            pending_log.push_back(name + ": cannot write " + path + ": " + std::strerror(errno));
            ::close(fd);
            ::unlink(tmp_path.c_str());
            return -1;
        }
        if (durable) {
            int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int synced = dfd >= 0 ? ::fsync(dfd) : -1;
            if (dfd >= 0) ::close(dfd);
            if (synced != 0) {
                pending_log.push_back(name + ": cannot sync " + dir + ": " + std::strerror(errno));
                // The new file is in place; only its durability is in doubt.
            }
        }

        ::close(fd);
        have_file = true;
        checked = true;
        id = file_id::of(st);
        bump_counter(lock_fd);
        if (key) {
            if (value)
                map.insert_or_assign(std::string(key), held_value{value, ++last_version});
            else
                map.erase(std::string(key));
        }
        return 0;
    }

    // Log lines are written with mu released: the log gate reads the store.
    void flush_log(std::unique_lock<std::mutex>& lk)
    {
        if (pending_log.empty()) return;
        std::vector<std::string> lines;
        lines.swap(pending_log);
        lk.unlock();
        for (const std::string& l : lines) logmsg(3, "%s", l.c_str());
    }
};

namespace {

// The copies handed out by get, per thread and store: one text per key, the
// one this thread was last handed, replaced when the thread reads that key
// again and its value has changed.  So memory follows the keys a thread
// reads, never the number of changes, and a text stays put until its
// thread asks for the same key once more.
struct handed_text {
    uint64_t version = 0;  // of the store's text it copies
    std::string text;
};
using handed_map = std::unordered_map<std::string, handed_text, sv_hash, std::equal_to<>>;

struct thread_handed {
    uint32_t last_id = 0;
    handed_map* last = nullptr;
    std::vector<std::pair<uint32_t, std::unique_ptr<handed_map>>> stores;

    handed_map& of(uint32_t id)
    {
        if (last && last_id == id) return *last;
        handed_map* m = nullptr;
        for (auto& [sid, map] : stores)
            if (sid == id) m = map.get();
        if (!m) {
            stores.emplace_back(id, std::make_unique<handed_map>());
            m = stores.back().second.get();
        }
        last_id = id;
        last = m;
        return *m;
    }
    void drop(uint32_t id)
    {
        std::erase_if(stores, [id](const auto& e) { return e.first == id; });
        last = nullptr;
        last_id = 0;
    }
};

// A plain pointer, so a get from a destructor that runs after this thread's
// copies were freed (a log line at exit) finds none and starts anew.
thread_local thread_handed* t_handed = nullptr;
struct thread_handed_owner {
    ~thread_handed_owner()
    {
        delete t_handed;
        t_handed = nullptr;
    }
};
thread_local thread_handed_owner t_handed_owner;

thread_handed& handed_here()
{
    if (!t_handed) {
        t_handed = new thread_handed;
        (void)&t_handed_owner;  // frees the copies when the thread ends
    }
    return *t_handed;
}

// The text of a handed copy, refreshed from the store's when that changed.
// A copy whose text shrank a lot gives its room back.
const char* hand_out(handed_text& h, const std::string& text, uint64_t version)
{
    if (h.version != version) {
        if (h.text.capacity() > 256 && h.text.capacity() / 4 > text.size())
            std::string(text).swap(h.text);
        else
            h.text.assign(text);
        h.version = version;
    }
    return h.text.c_str();
}

std::atomic<uint32_t> g_store_ids{0};

// Every store of the process, so that fork() never copies one mid-change
// into a child with its lock held.
std::mutex g_registry_mu;
std::vector<settings_store::state*>& registry()
{
    static auto* r = new std::vector<settings_store::state*>;
    return *r;
}
void fork_prepare()
{
    g_registry_mu.lock();
    for (auto* s : registry()) s->mu.lock();
}
void fork_release()
{
    for (auto* s : registry()) s->mu.unlock();
    g_registry_mu.unlock();
}
}  // namespace

settings_store::settings_store(const char* name, const char* abs_path, bool sync_sets) : st_(new state)
{
    st_->name = name;
    st_->abs_path = abs_path;
    st_->sync_sets = sync_sets;
    st_->store_id = ++g_store_ids;
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(fork_prepare, fork_release, fork_release); });
    std::lock_guard<std::mutex> g(g_registry_mu);
    registry().push_back(st_);
}

settings_store::~settings_store()
{
    {
        std::lock_guard<std::mutex> g(g_registry_mu);
        auto& r = registry();
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i] == st_) {
                r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    if (t_handed) t_handed->drop(st_->store_id);
    st_->unmap_counter();
    delete st_;
}

const char* settings_store::name() const { return st_->name.c_str(); }

const char* settings_store::get(std::string_view key)
{
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->refresh();
    auto it = st_->map.find(key);
    handed_map& handed = handed_here().of(st_->store_id);
    auto h = handed.find(key);
    const char* v = nullptr;
    if (it != st_->map.end()) {
        if (h == handed.end()) h = handed.emplace(std::string(key), handed_text{}).first;
        v = hand_out(h->second, it->second.text, it->second.version);
    } else if (h != handed.end()) {
        handed.erase(h);  // this thread's last text of a key now gone
    }
    st_->flush_log(lk);
    return v;
}

bool settings_store::copy(std::string_view key, std::string* out)
{
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->refresh();
    auto it = st_->map.find(key);
    bool found = it != st_->map.end();
    if (found)
        out->assign(it->second.text);
    else
        out->clear();
    st_->flush_log(lk);
    return found;
}

int settings_store::compare(std::string_view key, std::string_view text)
{
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->refresh();
    auto it = st_->map.find(key);
    int r = it == st_->map.end() ? -1 : it->second.text == text ? 1 : 0;
    st_->flush_log(lk);
    return r;
}

size_t settings_store::value_bytes_for_tests()
{
    std::lock_guard<std::mutex> lk(st_->mu);
    size_t n = 0;
    for (const auto& [k, v] : st_->map) n += v.text.capacity();
    for (const auto& [k, h] : handed_here().of(st_->store_id)) n += h.text.capacity();
    return n;
}

int settings_store::set(const char* key, const char* value)
{
    if (!key || !value) {
        logmsg(3, "%s: set refused: no %s", name(), key ? "value" : "key");
        return -1;
    }
    if (const char* why = store_key_problem(key)) {
        logmsg(3, "%s: set of \"%s\" refused: %s", name(), printable(key).c_str(), why);
        return -1;
    }
    size_t len = std::strlen(value);
    if (len > STORE_VALUE_MAX) {
        logmsg(3, "%s: set of %s refused: value of %zu bytes, at most %zu", name(), key, len,
               STORE_VALUE_MAX);
        return -1;
    }
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->refresh();
    auto cur = st_->map.find(std::string_view(key));
    int rc = 0;
    if (cur == st_->map.end() || cur->second.text != value)
        rc = st_->write_change(key, value, false);
    st_->flush_log(lk);
    return rc;
}

int settings_store::unset(const char* key)
{
    if (!key) return -1;
    if (const char* why = store_key_problem(key)) {
        logmsg(3, "%s: unset of \"%s\" refused: %s", name(), printable(key).c_str(), why);
        return -1;
    }
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->refresh();
    int rc = 0;
    if (st_->map.find(std::string_view(key)) != st_->map.end())
        rc = st_->write_change(key, nullptr, false);
    st_->flush_log(lk);
    return rc;
}

int settings_store::commit()
{
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->bind();
    int rc = st_->write_change(nullptr, nullptr, true);
    st_->flush_log(lk);
    return rc;
}

std::vector<std::pair<std::string, std::string>> settings_store::entries()
{
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->refresh();
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : st_->map) sorted.emplace(k, v.text);
    st_->flush_log(lk);
    return {sorted.begin(), sorted.end()};
}

// Never destroyed: logging from exit handlers still reads the store.
settings_store& nvram_store()
{
    static settings_store* s = new settings_store("nvram", "/etc/nvram.db", true);
    return *s;
}

settings_store& nvtmp_store()
{
    static settings_store* s = new settings_store("nvtmp", "/tmp/.nvtmp.db");
    return *s;
}
