// IEC-101 parameter service: frames 88 L L 88 ... sum 16 in the serial data
// (mode 1) or from a UART101NET client (mode 2) read the parameter table
// (get all, get single), stage writes (set pre), and apply (confirm) or
// drop (cancel) them.  A confirm ends in the reboot request.
#pragma once
#include <cstdint>
#include <mutex>
#include <sys/time.h>

#include "services/svc_host.h"

enum { PARAM_STAGE_SIZE = 1024, PARAM_ROOM = 238, PARAM_PACING_MS = 110, PARAM_LAPSE_MS = 10000,
       PARAM_FRAME_MAX = 255 + 6 };

// Command codes (expected-command mask bit n = command n).
enum { PARAM_NONE = -1, PARAM_GET_ALL = 1, PARAM_GET_SINGLE = 2, PARAM_SET_PRE = 3, PARAM_CANCEL = 4,
       PARAM_CONFIRM = 5 };
enum : uint8_t { PARAM_MASK_IDLE = 14, PARAM_MASK_STAGED = 48 };

struct param_stage {
    uint8_t buf[PARAM_STAGE_SIZE];
    int size;
    int rd;  // read offset
    int wr;  // write offset
};

// The parameter session: one per process (the serial loop and the
// UART101NET thread share it); tests use records of their own.
struct param_session {
    std::mutex lock;                   // held while the session is read or changed, never across a send or pause
    param_stage staging{};
    uint8_t mask = PARAM_MASK_IDLE;
    struct timeval last{};             // last answered frame; zero: none since the last lapse
    int confirmed = 0;                 // once set, every answered frame asks for a reboot
};
param_session& param_session_default();

void param_stage_reset(param_stage* stage);
uint8_t param_checksum(const uint8_t* data, int count);

// The receive filter: mode 1 answers through host->serial_send(fd, link),
// mode 2 through host->net_send(link).  Returns the length left after the
// answered frames are cut out.
int CustOnUart101Rx_velkan(const svc_host* host, int fd, void* link, uint8_t* data, int len, int mode);
