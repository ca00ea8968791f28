// The TAG table of the serial configuration protocol: 43 rows binding a
// tag to the handler that reads or writes the router's setting behind it.
// Values on the wire are big-endian; texts carry no NUL.
#pragma once
#include "services/svc_host.h"

enum { CFG_TAG_ROWS = 43, CFG_TAG_ROWS_GATEWAY = 39 };

// Rows in wire order: 4 status rows, then the setting rows.  The encryption
// gateway uses the first CFG_TAG_ROWS_GATEWAY rows.
extern const tag_entry cfg_tag_table[CFG_TAG_ROWS];

// Handlers shared with other tables.
int tag_link_state(const svc_host* host, uint16_t in_len, const uint8_t* in, uint16_t* out_len, uint8_t* out,
                   int is_set);
