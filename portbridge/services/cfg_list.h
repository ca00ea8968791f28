// Helpers shared by the handlers of both tag tables: decimal text, the
// default listing value, and edits of the client list dtu_clientmode
// (rows ended by ';', fields separated by ',': type, device id, heartbeat
// interval, host, port, enable, registration text, heartbeat text, number,
// no-escape flag, ...).  An entry with 8 or more fields is well formed.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

// The value in decimal ("%d").  The text belongs to the calling thread and
// stays valid until that thread's next call.
const char* cfg_itoa(int value);

// The answer of a listed row whose handler failed: one byte 0xFF.  Returns 1.
int cfg_tag_fill_default(uint16_t* out_len, uint8_t* out);

// Replaces field n (0 is the first) of a comma-separated text held in
// malloc'd memory with the value bytes.  Returns the new text (malloc'd; the
// old one is freed), or the old text unchanged when it has fewer than n + 1
// fields or memory runs out.
char* csv_set_field(char* text, const uint8_t* value, int value_len, int n);

// Makes sure dtu_clientmode holds at least two well-formed entries, adding
// default entries of the link type of the one there is (or two of type 4).
void cli_list_ensure_entries();

// Every read-change-write of dtu_clientmode holds this lock (the serial
// loop and the UART101NET thread both edit the list).  Recursive: a handler
// holding it calls cli_list_ensure_entries.
std::recursive_mutex& cli_list_lock();

// True when the bytes may go into one field of the list: no ',' or ';'
// (they would shift fields or make new entries), no NUL, no control bytes.
bool cli_field_value_ok(const uint8_t* value, int len);

enum { CLI_FIELDS_MAX = 11, CLI_FIELDS_WELL_FORMED = 8 };

// Fields of the n-th well-formed entry (n from 1), copied into fields[].
// Entries with fewer fields that are passed over are logged "CltConf err %d";
// with log_entries every entry visited is logged "content_p = %s".  Returns
// the field count, or -1 when there is no such entry.
int cli_wellformed_entry(int n, std::string (&fields)[CLI_FIELDS_MAX], bool log_entries);

// Writes value into field `field` of the n-th entry (n from 1, counting every
// entry) or, with n = 0, of every entry, and writes the list back.  0 when
// written (also when the entry or field does not exist), -1 when the list
// could not be read or stored.
int cli_list_set_field(int n, int field, const uint8_t* value, int len);
