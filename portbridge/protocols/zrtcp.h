// ZRTCP link protocol (client type 3) and what RWZRTCP (type 13) takes from
// it: the registration frame, FD/FE byte stuffing, the shared start, stop and
// state operations (ZRUDP uses those too).
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocols/proto_common.h"

enum {
    ZRTCP_REG_LEN = 21,
    ZRTCP_HEART = 0xFE,
    ZRTCP_ESC = 0xFD,
    ZRTCP_ESC_FD = 0xED,  // FD ED stands for FD
    ZRTCP_ESC_FE = 0xEE,  // FD EE stands for FE
};

// Private record of a ZRTCP or ZRUDP link: proto_priv plus the unstuffing
// state that TCP's byte stream needs across reads.
struct zr_priv : proto_priv {
    bool esc_held = false;          // the last byte read was FD: it waits for its pair
    struct timeval esc_time{};      // when it was read
};

// States of ZRTCP, RWZRTCP and ZRUDP.
enum { ZR_STOPPED = 0, ZR_UNREG = 1, ZR_REG_WAIT = 2, ZR_HEART_WAIT = 3, ZR_REGISTERED = 4 };

void ZR_start(dtu_link* link);
// The start of ZRTCP, RWZRTCP and ZRUDP with a record of type T: unregistered,
// and the registration goes out at once.
template <class T>
void zr_start(dtu_link* link)
{
    proto_start_registering<T>(link, ZR_UNREG, link->proto ? link->proto->heartbeat : nullptr);
}
void ZR_stop(dtu_link* link);
int ZR_state(dtu_link* link);
int ZRTCP_heartbeat(void* ctx, dtu_link* link);
int ZRTCP_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
int ZRTCP_serial_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);

// The ZRTCP part of a ZRTCP or RWZRTCP link's record, or nullptr.
zr_priv* zrtcp_priv(const dtu_link* link);

// Builds the 21-byte registration frame into out (21 bytes).
void zrtcp_build_reg(const dtu_link* link, uint8_t* out);
// Pair byte of two number characters (packed BCD for two digits).
uint8_t zrtcp_pair(unsigned char high, unsigned char low);

// Stuffs data into out (capacity cap): the stuffed length, or -1 when it
// does not fit.
int zrtcp_stuff(const uint8_t* data, int len, uint8_t* out, int cap);

// Removes the stuffing from one read, carrying a trailing FD over to the next
// read.  The output is collected in out (capacity cap > 0) and handed to
// emit(ctx, bytes, n) whenever out is full and once at the end.
void zrtcp_unstuff(zr_priv* priv, const uint8_t* data, int len, uint8_t* out, int cap,
                   void (*emit)(void* ctx, const uint8_t* bytes, int n), void* ctx);
// Emits a held FD that no pair byte followed within a second, so a centre
// that sends FD unstuffed as its last byte still gets it delivered.
void zrtcp_flush_held(void* ctx, dtu_link* link, zr_priv* priv);
