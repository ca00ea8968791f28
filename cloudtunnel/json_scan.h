// A small tolerant scanner for the JSON of the configuration file and of the
// cloud's messages.  It builds nothing and copies nothing: it walks the
// top-level members of one object (or the elements of one array) and reports
// each value as a pointer into the caller's text, a length and a type.
// Lookups match a member name by prefix.  It does not validate; its readings
// of odd input are part of its contract:
//   - a minus sign and a point are skipped: -12 reads 12, 1.5 reads 1;
//   - null (any bare word not starting with t/T/f/F) has no value of its own:
//     the next double quote starts a string;
//   - a word starting with t/T/f/F other than true/TRUE/false/FALSE, and an
//     empty string, give length 0: the member is not reported;
//   - a backslash does not protect a quote; brackets inside strings count.
// Nothing is ever read at or beyond the end given (or a NUL byte before it).
#pragma once
#include <cstddef>
#include <cstdint>

enum json_type {
    JSON_NONE = -1,
    JSON_STRING = 0,
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_NUMBER = 3,
    JSON_BOOLEAN = 4,
};

enum { JSON_MEMBER = 1, JSON_ELEMENT = 2 };

// After blanks (the space character only): the "{" (type 1) or "[" (other
// types) at the start of [text, end), else NULL.
const char* json_get_object(int type, const char* text, const char* end);

// Scans the next member (mode 1) or element (other modes) from pos and
// returns the position just after its value, or NULL when there is nothing
// more.  In element mode the name outputs are not written.
const char* json_get_next_object(int mode, const char* pos, const char* end, const char** name,
                                 int* name_len, const char** value, int* value_len, int* type);

using json_member_cb = int (*)(const char* name, int name_len, const char* value, int value_len,
                               int type, void* user_data);

// Walks the members of the object text[0..length) (or up to a NUL byte); each
// member with a non-empty name and value goes to cb, the walk stops when cb
// returns 2.  0 when at least one member went to cb, else -1.
int json_parse_name_value(const char* text, size_t length, json_member_cb cb, void* user_data);

struct json_lookup {
    int name_len;
    int value_len;
    int type;
    const char* name;
    const char* value;  // NULL until found
};

int json_get_value_by_name_cb(const char* name, int name_len, const char* value, int value_len,
                              int type, void* lookup);

// The value of the first top-level member whose name begins with name, or
// NULL.  value_len and type receive the found value's length and type (0, 0
// when nothing matched) whenever the object had at least one member.
const char* json_get_value_by_name(const char* text, size_t length, const char* name,
                                   int* value_len, int* type);

// Number of elements of an array text.
int json_get_array_size(const char* text, size_t length);

// The leading decimal digits of a value as a number (0 without digits),
// held at INT64_MAX.
int64_t json_value_to_int(const char* value, int value_len);
