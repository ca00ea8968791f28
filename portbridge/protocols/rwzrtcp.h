// RWZRTCP link protocol (client type 13): ZRTCP plus a "NET:" message that
// reports the modem's network text and the GNSS position whenever the
// network text changes.
#pragma once
#include "protocols/zrtcp.h"

enum { RWZRTCP_NET_TEXT = 9, RWZRTCP_REPORT_MAX = 43, RWZRTCP_PAUSE_MS = 1000 };

struct RWZRTCP_priv : zr_priv {
    char net_text[RWZRTCP_NET_TEXT + 1] = {};  // network text last reported
    // After a report the link holds its next step back for a second (the
    // centre expects that gap); the rest of the instance keeps running.
    bool paused = false;
    struct timeval pause_from{};
};

void RWZRTCP_start(dtu_link* link);
void RWZRTCP_stop(dtu_link* link);
int RWZRTCP_heartbeat(void* ctx, dtu_link* link);

// Formats the report for the given network text from the volatile position
// keys into out (at least 44 bytes); its length.
int rwzrtcp_format_report(const char* net_text, char* out, size_t cap);
