// TAG configuration protocol: request frames found in the serial data
// (head 55 AA 55 AA, command, big-endian length N, N bytes of items or
// data, FCS) are answered through the host's serial sink and cut out.
#pragma once
#include <cstdint>

#include "services/svc_host.h"

enum {
    CFG_REPLY_MAX = 1024,   // one reply, overhead included
    CFG_OVERHEAD = 9,       // head, command, length, FCS
    CFG_VERSION_LEN = 24,   // version text of command 0x02, NUL included
};

// The version text that ends the 0x82 reply (its NUL is sent too).
extern const char cfg_version_text[CFG_VERSION_LEN];

// Scans a serial chunk for configuration frames, answers each valid one on
// the serial ports and cuts it out (unless host->keep_cfg_frames).  Returns
// the bytes left at the start of data; *answered (when given) counts the
// frames answered.
int cfg_rx_scan(const svc_host* host, int fd, void* link, uint8_t* data, int len, int* answered);

// The receive filter of the bridge: cfg_rx_scan with frames cut out.
int CustOnUartRx(const svc_host* host, int fd, void* link, uint8_t* data, int len);

// Builds the reply to one command into out (CFG_REPLY_MAX bytes); the reply
// length.  Exposed for tests and for the gateway's copy of the protocol.
int cfg_build_reply(const svc_host* host, uint8_t cmd, const uint8_t* items, int n, uint8_t* out);
