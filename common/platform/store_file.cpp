/*
 * Turns the bytes of a settings store into entries and entries back into bytes. store_parse walks
 * the text once from front to back, checking keys with store_key_problem and numbers with
 * read_number_line, and stops at the first fault with the entries read so far kept. store_format
 * writes the same layout but checks nothing, so its caller must keep to the key and value limits.
 */
#include "common/platform/store_file.h"

#include <unordered_set>

namespace {
constexpr std::string_view kMagic = "NVSTORE 1\n";
constexpr std::string_view kEnd = "=END ";

// c is unsigned so that UTF-8 bytes from 0x80 up pass; as negative signed chars they would fall
// below 0x20.
bool key_byte_ok(unsigned char c)
{
    if (c < 0x20 || c == 0x7f) return false;  // control characters
    return c != ' ' && c != '=' && c != '/';
}

// Reads a decimal number of at most max_digits digits ended by '\n'.
// Returns the position after the '\n', or npos.
size_t read_number_line(std::string_view s, size_t pos, size_t max_digits, size_t& out)
{
    size_t n = 0, digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (++digits > max_digits) return std::string_view::npos;
        n = n * 10 + static_cast<size_t>(s[pos] - '0');
        ++pos;
    }
    if (digits == 0 || pos >= s.size() || s[pos] != '\n') return std::string_view::npos;
    out = n;
    return pos + 1;
}
}  // namespace

const char* store_key_problem(std::string_view key)
{
    if (key.empty()) return "empty key";
    if (key.size() > STORE_KEY_MAX) return "key too long";
    for (unsigned char c : key)
        if (!key_byte_ok(c)) return "key holds a character keys may not hold";
    return nullptr;
}

store_parse_result store_parse(std::span<const uint8_t> bytes)
{
    store_parse_result r;
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Entries already in r stay there, so a damaged store still yields those before the fault.
    auto fail = [&r](size_t at, const char* why) {
        r.sound = false;
        r.sound_bytes = at;
        r.problem = why;
        return r;
    };
    if (s.substr(0, kMagic.size()) != kMagic) return fail(0, "no store header");
    size_t pos = kMagic.size();
    std::unordered_set<std::string_view> seen;
    for (;;) {
        if (pos >= s.size()) return fail(pos, "cut short");
        if (s.substr(pos, kEnd.size()) == kEnd) {
            size_t count = 0;
            size_t after = read_number_line(s, pos + kEnd.size(), 10, count);
            if (after == std::string_view::npos) return fail(pos, "bad closing line");
            if (count != r.entries.size()) return fail(pos, "entry count does not match");
            if (after != s.size()) return fail(after, "bytes after the closing line");
            r.sound_bytes = after;
            return r;
        }
        size_t sp = s.find(' ', pos);
        if (sp == std::string_view::npos) return fail(pos, "cut short");
        std::string_view key = s.substr(pos, sp - pos);
        if (store_key_problem(key)) return fail(pos, "bad key");
        size_t len = 0;
        // Six digits reach at most 999999, so len cannot overflow even a 32-bit size_t.
        size_t vstart = read_number_line(s, sp + 1, 6, len);
        if (vstart == std::string_view::npos) return fail(pos, "bad value length");
        if (len > STORE_VALUE_MAX) return fail(pos, "value too long");
        // vstart never exceeds s.size(), so the subtraction cannot wrap. The extra byte is the
        // closing newline, which makes the s[vstart + len] read below stay in bounds.
        if (s.size() - vstart < len + 1) return fail(pos, "cut short");
        std::string_view value = s.substr(vstart, len);
        if (s[vstart + len] != '\n') return fail(pos, "value not closed");
        if (value.find('\0') != std::string_view::npos) return fail(pos, "NUL in value");
        // Compares key text, not addresses.
        if (!seen.insert(key).second) return fail(pos, "key repeated");
        r.entries.push_back({key, value});
        pos = vstart + len + 1;
        r.sound_bytes = pos;
    }
}

// The map rules out repeated keys, which store_parse refuses, and its order makes equal entries
// give equal text.
std::string store_format(const std::map<std::string, std::string_view, std::less<>>& entries)
{
    // 32 covers the closing line; 10 per entry covers a space, two newlines and five length
    // digits.
    size_t total = kMagic.size() + 32;
    for (const auto& [k, v] : entries) total += k.size() + v.size() + 10;
    std::string out;
    out.reserve(total);
    out += kMagic;
    for (const auto& [k, v] : entries) {
        out += k;
        out += ' ';
        out += std::to_string(v.size());
        out += '\n';
        out += v;
        out += '\n';
    }
    out += kEnd;
    out += std::to_string(entries.size());
    out += '\n';
    return out;
}
