/*
 * Reads and edits the client list, which is stored as one text. Each list operation takes the
 * recursive lock, parses the stored text into nodes that live for that call, and then works on the
 * fields of single entries. Edits go back to the store before the lock is released, so no parsed
 * copy outlives a call.
 */
#include "services/cfg_list.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "common/platform/tblst.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kClientList = "dtu_clientmode";
constexpr size_t kEnsuredMax = 127;  // longest list the default entries are added to

// The list as table-list nodes, freed on every way out.
struct list_nodes {
    // The head starts out pointing at itself, an empty ring; walks end when they come back to it.
    tblst_item head{&head, &head, nullptr};
    int rows = 0;
    list_nodes() { rows = tblst_item_alloc(&head, nvram_safe_get(kClientList)); }
    ~list_nodes() { tblst_item_free(&head); }
    // A copy would share the nodes, and both destructors would free them.
    list_nodes(const list_nodes&) = delete;
    list_nodes& operator=(const list_nodes&) = delete;
};

// Field count of an entry text (split on a copy, at most CLI_FIELDS_MAX).
int field_count(const char* text, std::string (*fields)[CLI_FIELDS_MAX] = nullptr)
{
    std::string copy = text ? text : "";
    char* f[CLI_FIELDS_MAX];
    int n = tblst_item_fields(copy.data(), f, CLI_FIELDS_MAX);
    if (fields)
        for (int i = 0; i < n; ++i) (*fields)[i] = f[i];
    return n;
}

}  // namespace

const char* cfg_itoa(int value)
{
    // 16 bytes hold the longest int text, "-2147483648", and its NUL.
    thread_local char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

int cfg_tag_fill_default(uint16_t* out_len, uint8_t* out)
{
    *out_len = 1;
    out[0] = 0xFF;
    return 1;
}

char* csv_set_field(char* text, const uint8_t* value, int value_len, int n)
{
    if (!text || n < 0 || value_len < 0) return text;
    // Start of field n.
    char* start = text;
    // Example: "a,b,c" with n = 1 and value "XY" stops at "b", so head is 2, the rest is ",c" and
    // 2 + 2 + 2 + 1 = 7 bytes are allocated for "a,XY,c".
    for (int i = 0; i < n; ++i) {
        char* comma = std::strchr(start, ',');
        if (!comma) return text;  // fewer than n + 1 fields
        start = comma + 1;
    }
    char* rest = std::strchr(start, ',');
    // The last field has no comma after it, so the rest is just the NUL.
    if (!rest) rest = start + std::strlen(start);
    size_t head = static_cast<size_t>(start - text);
    size_t tail = std::strlen(rest);
    char* out = static_cast<char*>(std::malloc(head + static_cast<size_t>(value_len) + tail + 1));
    if (!out) return text;
    std::memcpy(out, text, head);
    if (value_len > 0) std::memcpy(out + head, value, static_cast<size_t>(value_len));
    // tail + 1 brings the NUL along; the old text can be freed only after this copy.
    std::memcpy(out + head + value_len, rest, tail + 1);
    std::free(text);
    return out;
}

std::recursive_mutex& cli_list_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

// An empty value passes, and so do bytes from 0x80 up. cli_list_set_field does not run this check
// itself.
bool cli_field_value_ok(const uint8_t* value, int len)
{
    for (int i = 0; i < len; ++i) {
        uint8_t c = value[i];
        if (c == ',' || c == ';' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void cli_list_ensure_entries()
{
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    std::string old = nvram_safe_get(kClientList);
    list_nodes list;
    if (list.rows < 0) return;
    int good = 0;
    int type = 0;
    for (tblst_item* it = list.head.next; it != &list.head; it = it->next) {
        std::string fields[CLI_FIELDS_MAX];
        int n = field_count(it->text, &fields);
        if (n >= CLI_FIELDS_WELL_FORMED) {
            ++good;
            // Holds the type of the last well-formed entry, but is used only when there is exactly
            // one.
            type = setting_int(fields[0].c_str());
        } else {
            logmsg(3, "CltConf err %d", n);
        }
    }
    if (good >= 2) return;

    logmsg(6, "Client mode add %d", good);
    char text[512];
    if (good == 1) {
        // The old list keeps its entries; a last entry typed without its ';'
        // gets one, so the default entry is never joined onto it.
        if (!old.empty() && old.back() != ';') old += ';';
        // With type 2 this adds the 15 characters "2,,60,,,1,,,,0;", so a list of up to 112
        // characters, its ';' included, still gets the entry.
        std::snprintf(text, sizeof text, "%d,,60,,,1,,,,0;", type);
        old += text;
        // A list too long for the default entry is left as it is rather than
        // cut through one of its own entries.
        if (old.size() > kEnsuredMax) return;
        nvram_set(kClientList, old.c_str());
    } else {
        // With no well-formed entry the whole text is replaced: "bad,1;" does not survive.
        std::snprintf(text, sizeof text, "%d,,60,,,1,,,,0;%d,,60,,,1,,,,0;", 4, 4);
        nvram_set(kClientList, text);
    }
}

int cli_wellformed_entry(int n, std::string (&fields)[CLI_FIELDS_MAX], bool log_entries)
{
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    list_nodes list;
    if (list.rows < 0) return -1;
    int good = 0;
    for (tblst_item* it = list.head.next; it != &list.head; it = it->next) {
        if (log_entries) logmsg(6, "content_p = %s", it->text);
        std::string f[CLI_FIELDS_MAX];
        int count = field_count(it->text, &f);
        if (count < CLI_FIELDS_WELL_FORMED) {
            logmsg(3, "CltConf err %d", count);
            continue;
        }
        // Only well-formed entries are counted, so n below 1 matches nothing and ends in -1 with
        // fields[] untouched.
        if (++good == n) {
            // Slots past the count are emptied so that no text from an earlier call stays in them.
            for (int i = 0; i < CLI_FIELDS_MAX; ++i) fields[i] = i < count ? f[i] : std::string();
            return count;
        }
    }
    return -1;
}

int cli_list_set_field(int n, int field, const uint8_t* value, int len)
{
    std::lock_guard<std::recursive_mutex> hold(cli_list_lock());
    list_nodes list;
    if (list.rows < 0) return -1;
    int at = 0;
    bool changed = false;
    for (tblst_item* it = list.head.next; it != &list.head; it = it->next) {
        // Malformed entries count here, unlike in cli_wellformed_entry: in a list starting
        // "bad,1;" the first well-formed entry is number 2 here and number 1 there.
        ++at;
        if (n != 0 && at != n) continue;
        char* before = it->text;
        it->text = csv_set_field(it->text, value, len, field);
        // csv_set_field allocates the new text before it frees the old one, so a changed pointer
        // means the field was replaced.
        changed = changed || it->text != before;
    }
    if (!changed) return 0;
    return tblst_item_setnvram(&list.head, kClientList);
}
