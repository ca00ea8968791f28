// IEC 60870-5-101 (FT1.2 on the serial port) to IEC 60870-5-104 (TCP)
// converter: the link protocol of server type 10 and client type 12.
//
// The converter answers the link layers of both sides itself and carries
// user data across, re-sizing the ASDU fields whose lengths differ between
// the two sides.  Parameters are per process; each converter connection has
// its own pair of sequence counters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/link.h"

// Field lengths and link address, read from the settings at the first start
// of a converter link in the process.
struct conv101_params_rec {
    int32_t lkaddr;      // dtu_lkaddr_101: link address of every FT1.2 frame sent
    int32_t addlen;      // dtu_addlen_101: octets of the link address field (0-2)
    int32_t rsnlen_101;  // dtu_rsnlen_101: cause of transmission, serial side (1-2)
    int32_t publen_101;  // dtu_publen_101: common address, serial side (1-2)
    int32_t ifolen_101;  // dtu_ifolen_101: object address, serial side (1-3)
    int32_t rsnlen_104;  // dtu_rsnlen_104 (1-2)
    int32_t publen_104;  // dtu_publen_104 (1-2)
    int32_t ifolen_104;  // dtu_ifolen_104 (1-3)
    uint8_t reload;      // load the settings at the next start
};
extern conv101_params_rec CONV101_params;

// N(S) of the next I-format APDU and N(R) sent in I- and S-format APDUs, of
// the connection being served (each connection keeps its own pair, swapped
// in when it is served), and the N(R) that connection's peer last heard.
// Never wrapped; a frame carries the low 15 bits.
extern uint32_t CONV101_send_seq;
extern uint32_t CONV101_recv_seq;
extern uint32_t CONV101_told_seq;

// The controlled station's acknowledgement of received I-format APDUs: an
// S-format APDU after w of them, or t2 after the first one not yet
// acknowledged, whichever comes first (IEC 60870-5-104 defaults).
enum { CONV101_W = 8, CONV101_T2_MS = 10000 };

extern const dtu_proto_ops CONV101_ops;

// Largest frames either side can carry: an FT1.2 length octet counts at most
// 255 octets, an APDU length octet at most 253 by IEC 60870-5-104.
enum {
    CONV101_FT12_MAX_L = 255,
    CONV101_FT12_MAX = CONV101_FT12_MAX_L + 6,
    CONV101_APDU_MAX_L = 253,
    CONV101_APDU_MAX = 255 + 2,
};

// Reads the eight settings.  A length outside what the standards allow
// (address field 0-2, cause and common address 1-2, object address 1-3) is
// logged and replaced by its value before the first load.
void CONV101_load_params();
void conv101_check_params(conv101_params_rec& p);

uint8_t ft12_sum(const uint8_t* data, uint16_t length);

// Finders: offset of the first frame in *start and offset + frame length as
// result, 0 when there is none.  With `cut` given, CONV101_find_apdu stops at
// an APDU whose rest has not arrived yet and stores its offset there (-1 when
// none), since in a TCP stream such a candidate is the head of the next APDU.
uint16_t CONV101_find_fixed(const uint8_t* data, int length, int* start);
uint16_t CONV101_find_variable(const uint8_t* data, int length, int* start);
uint16_t CONV101_find_apdu(const uint8_t* data, int length, int* start, int* cut = nullptr);

// Link-layer senders.
void CONV101_send_fixed(void* arg, dtu_link* link, int prm, int fc, int dir);
void CONV101_send_u(dtu_link* link, int function, int code);
void CONV101_send_s(dtu_link* link);

// Link-layer answers: a fixed frame from the device (its control octet), a
// U-format APDU from the network.
void CONV101_link_ctrl(uint8_t control, void* arg, dtu_link* link);
void CONV101_handle_u(const uint8_t* apdu, void* arg, dtu_link* link);

// Slots of CONV101_ops.
int CONV101_heartbeat(void* ctx, dtu_link* link);
void CONV101_start(dtu_link* link);
void CONV101_stop(dtu_link* link);
int CONV101_net_recv(void* arg, dtu_link* link, const uint8_t* data, int len);
int CONV101_serial_recv(void* arg, dtu_link* link, const uint8_t* data, int len);

// ASDU header conversion.  The common address is re-sized; a value that does
// not fit the target field is refused (-1) rather than cut, since a cut
// address names another station.  0 when converted.
int CONV101_asdu_to104(uint8_t* dst, const uint8_t* src);
int CONV101_asdu_to101(const uint8_t* src, uint8_t* dst);

// Dispatchers: a complete variable FT1.2 frame with a correct sum, and a
// complete I-format APDU (length octet at least 4).
void CONV101_dispatch101(const uint8_t* frame, void* arg, dtu_link* link);
void CONV101_dispatch104(const uint8_t* apdu, void* arg, dtu_link* link);

// Senders toward the network; each takes the device's variable frame.
void CONV101_send_i_hdr(const uint8_t* frame, dtu_link* link);
void CONV101_send_i_single(const uint8_t* frame, dtu_link* link);
void CONV101_send_i_list(const uint8_t* frame, dtu_link* link, int count, int size);
void CONV101_send_i_points(const uint8_t* frame, dtu_link* link);
void CONV101_send_i_fault(const uint8_t* frame, dtu_link* link);
void CONV101_send_i_param_read(const uint8_t* frame, dtu_link* link);
void CONV101_send_i_param_write(const uint8_t* frame, dtu_link* link);

// Senders toward the serial ports; each takes the network's APDU.
void CONV101_send_var_hdr(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc);
void CONV101_send_var_objects(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc);
void CONV101_send_var_sequence(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc);
void CONV101_send_var_params(const uint8_t* apdu, void* arg, dtu_link* link, int fcb, int fcv, int fc);

// Dispatch tables, by type identification and cause (the low six bits of the
// cause octet).  Lists end at the first 0 (neither TI 0 nor cause 0 is used).
enum class conv101_answer : uint8_t { none, ack, ack_dir };
enum class conv101_to104 : uint8_t { nothing, points, fault, single, header, params };
struct conv101_row101 {
    uint8_t ti[4];
    uint8_t cause[8];
    conv101_answer answer;  // fixed frame to the serial ports, sent first
                            // (none: the plain ACK, as for a frame in no row)
    conv101_to104 shape;    // I-format APDU sent after it
};

enum class conv101_sq : uint8_t { any, one, zero };
enum class conv101_before : uint8_t { none, ack_dir, s_apdu, reset_seq };
enum class conv101_to101 : uint8_t { nothing, single, unchanged, addr_list, params };
enum class conv101_after : uint8_t { none, s_apdu, s_if_9 };
struct conv101_row104 {
    uint8_t ti[4];
    uint8_t cause[8];  // empty: any cause
    conv101_sq sq;
    conv101_before before;
    conv101_to101 shape;
    conv101_after after;
};

extern const std::span<const conv101_row101> CONV101_rows101;
extern const std::span<const conv101_row104> CONV101_rows104;
const conv101_row101* conv101_find_row101(unsigned ti, unsigned cause);
const conv101_row104* conv101_find_row104(unsigned ti, unsigned cause, unsigned vsq);

// Internal: frame output with the dump convention, used by both halves.
int conv101_to_net(dtu_link* link, std::span<const uint8_t> frame);
void conv101_to_ser(void* arg, dtu_link* link, std::span<const uint8_t> frame);
// Link address field of CONV101_params into out (addlen octets); the count.
int conv101_put_lkaddr(uint8_t* out);
