/*
 * Finds members and elements in JSON text by scanning, without building a tree or copying. Results
 * are pointers and lengths into the caller's text, so they are valid only as long as it is and are
 * not NUL-terminated. json_parse_name_value walks an object's members and hands them to a
 * callback; the lookup by name is one such callback. Each step returns the position after the
 * value, where the next step starts. Scans stop at the end pointer or at a NUL, whichever comes
 * first.
 */
#include "cloudtunnel/json_scan.h"

#include <cstring>

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool starts_with(const char* p, const char* end, const char* word)
{
    // The length is tested first so that memcmp stays inside the text: with only "tru" left,
    // "true" does not match.
    size_t n = strlen(word);
    return static_cast<size_t>(end - p) >= n && memcmp(p, word, n) == 0;
}

// The value scan: finds the start of a value at or after p, then its end.
static const char* scan_value(const char* p, const char* end, const char** value, int* value_len, int* type)
{
    for (; p < end && *p; ++p) {
        char c = *p;
        if (c == '"' || c == '{' || c == '[' || is_digit(c) || c == 't' || c == 'T' || c == 'f' || c == 'F')
            break;
    }
    if (p >= end || !*p) {
        *value = nullptr;
        *value_len = 0;
        *type = JSON_NONE;
        return nullptr;
    }
    const char* v = p;
    int len = 0;
    switch (*p) {
    case '"': {
        v = p + 1;
        *type = JSON_STRING;
        const char* q = v;
        while (q < end && *q && *q != '"')
            ++q;
        // The length leaves out both quotes. An empty string also has length 0, but its closing
        // quote was found, so the walk goes on behind it.
        len = (q < end && *q == '"') ? static_cast<int>(q - v) : 0;
        *value = v;
        *value_len = len;
        // An unterminated string ends the walk.
        if (len == 0 && !(q < end && *q == '"'))
            return end;
        return v + len + 1;
    }
    case '{':
    case '[': {
        char open = *p, close = open == '{' ? '}' : ']';
        *type = open == '{' ? JSON_OBJECT : JSON_ARRAY;
        // Counts nested brackets of the same kind. In {"a":{"b":1}} depth goes to 1 and back to 0,
        // and the next brace ends the value. The length includes both outer brackets.
        int depth = 0;
        const char* q = p + 1;
        for (; q < end && *q; ++q) {
            if (*q == open) {
                ++depth;
            } else if (*q == close) {
                if (depth == 0)
                    break;
                --depth;
            }
        }
        len = (q < end && *q == close) ? static_cast<int>(q - p + 1) : 0;
        break;
    }
    case 't':
    case 'T':
    case 'f':
    case 'F':
        *type = JSON_BOOLEAN;
        if (starts_with(p, end, "true") || starts_with(p, end, "TRUE"))
            len = 4;
        else if (starts_with(p, end, "false") || starts_with(p, end, "FALSE"))
            len = 5;
        // For another word starting with one of these letters len stays 0, and the position
        // returned is the word's own start.
        break;
    default: {
        *type = JSON_NUMBER;
        const char* q = p;
        while (q < end && is_digit(*q))
            ++q;
        // A number running into the end of the text is left open.
        len = (q < end && *q) ? static_cast<int>(q - p) : 0;
        break;
    }
    }
    *value = v;
    *value_len = len;
    if (len == 0 && *type != JSON_BOOLEAN)
        return end;  // left open at the end of the text
    return v + len;
}

static const char* find_char(const char* p, const char* end, char c)
{
    for (; p < end && *p; ++p)
        if (*p == c)
            return p;
    return nullptr;
}

const char* json_get_object(int type, const char* text, const char* end)
{
    if (!text)
        return nullptr;
    const char* p = text;
    while (p < end && *p == ' ')
        ++p;
    if (p >= end || !*p)
        return nullptr;
    if (type == JSON_OBJECT ? *p == '{' : *p == '[')
        return p;
    return nullptr;
}

const char* json_get_next_object(int mode, const char* pos, const char* end, const char** name,
                                 int* name_len, const char** value, int* value_len, int* type)
{
    if (!pos || pos >= end)
        return nullptr;
    const char* start = pos;
    // JSON_ELEMENT leaves name and name_len alone, so an array walk may pass null for them.
    if (mode == JSON_MEMBER) {
        const char* q1 = find_char(pos, end, '"');
        if (!q1)
            return nullptr;
        const char* q2 = find_char(q1 + 1, end, '"');
        if (!q2)
            return nullptr;
        const char* colon = find_char(q2 + 1, end, ':');
        if (!colon)
            return nullptr;
        *name = q1 + 1;
        *name_len = static_cast<int>(q2 - q1 - 1);
        // scan_value skips the colon itself. For {"a":12,"b":3} the first call gives name a, value
        // 12 and the position of the comma.
        start = colon;
    }
    return scan_value(start, end, value, value_len, type);
}

int json_parse_name_value(const char* text, size_t length, json_member_cb cb, void* user_data)
{
    if (!text || length == 0 || !cb)
        return -1;
    const char* end = text + strnlen(text, length);
    const char* p = json_get_object(JSON_OBJECT, text, end);
    if (!p)
        return -1;
    int reported = 0;
    while (p < end) {
        const char *name = nullptr, *value = nullptr;
        int name_len = 0, value_len = 0, type = JSON_NONE;
        const char* next = json_get_next_object(JSON_MEMBER, p, end, &name, &name_len, &value, &value_len, &type);
        if (!next)
            break;
        // A member with an empty name or value is passed over. If no member is reported, the
        // result is -1, as for text that is not an object.
        if (name_len > 0 && value_len > 0) {
            reported = 1;
            if (cb(name, name_len, value, value_len, type, user_data) == 2)
                break;
        }
        // This is past the whole value, so the members of a nested object are not reported on
        // their own.
        p = next;
    }
    return reported ? 0 : -1;
}

int json_get_value_by_name_cb(const char* name, int name_len, const char* value, int value_len,
                              int type, void* lookup)
{
    auto* l = static_cast<json_lookup*>(lookup);
    if (name_len >= l->name_len && memcmp(name, l->name, static_cast<size_t>(l->name_len)) == 0) {
        l->value = value;
        l->value_len = value_len;
        l->type = type;
        // 2 ends the walk, so the first match stands.
        return 2;
    }
    return 1;
}

const char* json_get_value_by_name(const char* text, size_t length, const char* name,
                                   int* value_len, int* type)
{
    if (!name)
        return nullptr;
    json_lookup l{static_cast<int>(strlen(name)), 0, 0, name, nullptr};
    // 0 means that some member was reported, not that the name was found: a missing name then sets
    // both outputs to 0. On -1 they are left untouched.
    if (json_parse_name_value(text, length, json_get_value_by_name_cb, &l) == 0) {
        if (value_len)
            *value_len = l.value_len;
        if (type)
            *type = l.type;
    }
    return l.value;
}

int json_get_array_size(const char* text, size_t length)
{
    if (!text || length == 0)
        return 0;
    const char* end = text + strnlen(text, length);
    const char* p = json_get_object(JSON_ARRAY, text, end);
    if (!p)
        return 0;
    int n = 0;
    for (++p; p < end;) {
        const char* value = nullptr;
        int value_len = 0, type = JSON_NONE;
        const char* next = json_get_next_object(JSON_ELEMENT, p, end, nullptr, nullptr, &value, &value_len, &type);
        if (!next)
            break;
        if (value_len > 0)
            ++n;
        // The extra step skips the separator, and keeps the loop moving when scan_value returns
        // the element's own start. For [1,2] p goes from the 1 to the 2 and then to the end, which
        // counts 2.
        p = next + 1;
    }
    return n;
}

int64_t json_value_to_int(const char* value, int value_len)
{
    int64_t v = 0;
    for (int i = 0; value && i < value_len && is_digit(value[i]); ++i) {
        int d = value[i] - '0';
        // Tests before multiplying, so v cannot overflow. With v at 922337203685477580 a last
        // digit 7 still fits and gives INT64_MAX; for 8 the limit drops to 922337203685477579 and
        // the result is capped.
        if (v > (INT64_MAX - d) / 10)
            return INT64_MAX;
        v = v * 10 + d;
    }
    return v;
}
