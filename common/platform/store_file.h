// On-disk form of a settings store, shared by the persistent and the
// volatile store.
//
//   "NVSTORE 1\n"
//   per entry:  <key> ' ' <decimal value length> '\n' <value bytes> '\n'
//   "=END <entry count>\n"
//
// Values are length-prefixed, so a value holding newlines, '=' or anything
// that looks like another entry is carried as plain bytes and can never
// create, change or hide another key.  The closing line starts with '=',
// which no key may hold, and carries the count, so a file cut short at an
// entry boundary is still seen as cut short.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Limits of what a store holds.  A key or value beyond them is refused,
// never shortened.
constexpr size_t STORE_KEY_MAX = 128;
constexpr size_t STORE_VALUE_MAX = 65536;

// Why a key cannot be stored, or nullptr when it can: non-empty, at most
// STORE_KEY_MAX bytes, no '=', '/', white space or control characters.
const char* store_key_problem(std::string_view key);

struct store_entry {
    std::string_view key;
    std::string_view value;
};

struct store_parse_result {
    std::vector<store_entry> entries;  // views into the parsed bytes
    bool sound = true;                 // false: damaged or cut short
    size_t sound_bytes = 0;            // bytes read before the damage
    const char* problem = nullptr;     // what was wrong, when !sound
};

// Reads the entries of a store file as far as it is sound.  A later entry
// with a key seen before is damage (the writer never produces one).
store_parse_result store_parse(std::span<const uint8_t> bytes);

// The file text of the given entries (keys must satisfy store_key_problem,
// values must be at most STORE_VALUE_MAX bytes and hold no NUL).
std::string store_format(const std::map<std::string, std::string_view, std::less<>>& entries);
