// Modbus TCP to Modbus RTU gateway (server type 7): each accepted Modbus TCP
// client is a link running MBGW_ops; its requests are queued per instance and
// put on the serial bus one at a time, and each RTU reply goes back to the
// client that asked, under that request's own MBAP header.
#pragma once
#include <cstdint>

struct dtu_link;
struct dtu_instance;

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF); sent low byte first.
uint16_t modbus_crc16(const uint8_t* data, int len);

// Expected length of the RTU reply that begins at `frame`, from its function
// code: 5, 6, 15 -> 8; 1..4 -> byte count + 5; an exception reply
// (function | 0x80) -> 5; anything else -> `remaining`, the rest of the
// record.  Never reads past `remaining` bytes.
int rtu_reply_len(const uint8_t* frame, int remaining);

// The protocol operations (slot contract of dtu_proto_ops).
int MBGW_heartbeat(void* ctx, dtu_link* link);
void MBGW_start(dtu_link* link);
void MBGW_stop(dtu_link* link);
int MBGW_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
int MBGW_serial_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);

// Limits of the request queue.
enum {
    MBGW_QUEUE_AGE_MS = 10000,   // a request never waits longer in the queue
    MBGW_ANSWER_WAIT_MS = 3000,  // the bus head waits this long for its reply
    MBGW_MBAP_HDR = 6,           // transaction, protocol, length
    MBGW_MAX_ADU = 2048,         // one link read; the largest request taken
};

// True when `data` begins with the whole reply to the request on the bus
// (the queue's head, once written): a function whose reply length is known
// (1-6, 15), the head's unit, function and byte count, a valid CRC.  The
// serial receive step then completes the chunk without waiting for the
// line's silence.  Exception replies and other functions wait for it.
bool mbgw_reply_whole(const dtu_instance& in, const uint8_t* data, int len);

// Requests waiting in the instance's queue (head included).
int mbgw_queue_len();
// Frees every request of the instance's queue (the record is going away).
void mbgw_queue_free(dtu_instance& in);
