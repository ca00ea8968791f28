// gnssd: the GNSS daemon.  One record holds everything the daemon knows:
// its settings, the receiver state, the loop's links and deadlines, the
// local clients of /tmp/dodtu and the NTRIP state.  Every function of the
// daemon takes it; main() owns the one instance.
#pragma once

#include "gnssd/tx_tail.h"

#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

enum gnss_mode {
    GNSS_DISABLED = 0,
    GNSS_REPORT = 1,
    GNSS_NTRIP = 2,
    GNSS_SERVE_ONLY = 3,  // receiver set-up and /tmp/dodtu only
};

// Protocol values of the transport helpers.
enum { GPS_PROTO_UDP = 0, GPS_PROTO_TCP = 1 };

// Sentence key bits of a burst.
enum : int {
    GPS_KEY_RMC = 0x01,
    GPS_KEY_GGA = 0x02,
    GPS_KEY_VTG = 0x04,
    GPS_KEY_GSA = 0x08,
    GPS_KEY_GSV = 0x10,
    GPS_KEY_GLL = 0x20,
    GPS_KEY_OTHER = 0x40,
    GPS_KEY_ALL = 0x7F,
};

constexpr int kGpsClientSlots = 20;
constexpr int kGpsMsgRead = 1023;       // one read of a client
constexpr int kGpsReportBuf = 1024;
constexpr int kGpsAnswerSize = 100;     // the answer text with its NUL
constexpr int kGpsGgaMax = 256;         // characters of a pending GGA sentence
// A TCP link holding a message's tail whose peer takes nothing for this
// long is given up (the bound a blocking send used to wait).
constexpr int kGpsHoldMs = 5000;
// A client's receive buffer holds the longest message (the type, a frame
// of 1023 payload bytes and its 6 framing bytes) and room to spare.
constexpr int kGpsSlotBuf = 4 + 1023 + 6 + 7;

struct gnss_config {
    int gps_en = 0;
    gnss_mode mode = GNSS_DISABLED;
    bool receiver_fitted = false;   // gpshas
    int receiver_type = 0;          // 0, 1, 2 from gps_priproto
    bool net = false;               // gps_net "1"
    bool com = false;               // gps_com "1"
    int net_proto = GPS_PROTO_TCP;  // gps_netproto
    char net_ip[128] = {};
    int net_port = 0;
    int key_bits = GPS_KEY_ALL;
    char devid[32] = {};
    bool idadd = false;
    int period_s = 5;               // gps_updivl
    int gga_lead_s = 2;             // min(period, 2)
    int csmodel = -1;               // ntrip_csmodel (gps_en 2 only)
    char ntrip_ip[128] = {};
    int ntrip_port = 0;
    int ntrip_proto = GPS_PROTO_TCP;
    int list_period_s = 3600;       // ntriplist_flasht
    int ggamodel = -1;              // ntrip_ggamodel
    char serv_ip[128] = {};
    int serv_port = 0;
    int com_baud = 115200, com_databits = 8, com_stopbits = 1, com_parity = 0, com_flow = 0;
    char out_dev[32] = {};          // serial_data up to its first comma
};

struct gnss_receiver {
    int baud = 115200;
    bool txt = false;  // the receiver sends TXT sentences: bursts run GGA..TXT
};

// The GGA sentence waiting to be offered to the caster, with CR LF.
struct pending_gga {
    uint8_t flag = 0;
    char text[kGpsGgaMax + 3] = {};
    int32_t len = 0;
};

struct dodtu_slot {
    int fd = -1;
    int have = 0;         // bytes of an unfinished message
    bool rtcm = false;    // the bridge's frame connection: relayed between answers
    bool busy = false;    // its messages are being handled
    std::array<uint8_t, kGpsSlotBuf> buf{};
};

struct gnss_daemon;
// Reads one burst: the receiver, or a stand-in in tests and fuzzing.
using gnss_burst_fn = int (*)(gnss_daemon* d, uint8_t* buf, int size, int key_bits);

struct gnss_daemon {
    gnss_config cfg;
    gnss_receiver rx;
    gnss_burst_fn read_burst = nullptr;

    // Links, -1 when closed.
    int report_fd = -1;
    int listen_fd = -1;
    int client_fd = -1;   // NTRIP client link
    int source_fd = -1;   // NTRIP source link
    // Unsent tails of the TCP links: a peer that stops reading has its
    // message held here while the loop serves everyone else.
    tx_tail report_tx;
    tx_tail client_tx;
    tx_tail source_tx;
    std::array<dodtu_slot, kGpsClientSlots> slots{};

    struct sockaddr_in report_addr {};
    struct sockaddr_in caster_addr {};
    struct sockaddr_in source_addr {};

    struct timeval report_due {};   // zero: report at once
    struct timeval list_due {};     // source table refresh
    bool gga_lead = false;          // receiver GGA read for this period
    struct timeval timeout { 1, 0 };

    std::array<uint8_t, kGpsReportBuf> report{};
    int report_len = 0;
    std::array<uint8_t, kGpsReportBuf> burst{};  // bursts read for queries

    std::array<char, kGpsAnswerSize> answer{};
    int answer_len = 0;  // with the NUL; 0 until the first answer

    pending_gga gga;
    bool relaying = false;       // frames are being relayed between two answers
    int64_t relay_look_us = 0;   // when the frame connections were last looked at
};

bool gnss_is_ntrip_client(const gnss_daemon* d);
bool gnss_is_ntrip_source(const gnss_daemon* d);
