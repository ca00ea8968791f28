// The console web tunnel: up to 20 sessions to the local web server carried
// in records over the serial console, one select loop, one record per run.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "ttypanel/record.h"

struct fd_watch;

struct web_session {
    int sock = -1;  // -1: slot free
    uint32_t session_id = 0;
    int next_seq = 0;
    long deadline = 0;  // uptime second from which the session is idle
};

struct ttypanel_ctx {
    int console = -1;
    std::array<web_session, TTY_SLOTS> slots{};
    // Records not yet written to the console; linear, back to 0 when empty.
    std::unique_ptr<uint8_t[]> out{new uint8_t[TTY_OUT_SIZE]};
    uint32_t head = 0;
    uint32_t tail = 0;
    // One long upload being collected: payload from byte 24, long_fill counts
    // the 24 header bytes too.
    std::unique_ptr<uint8_t[]> long_buf;
    uint32_t long_fill = 0;
    uint32_t long_session = 0;
    std::array<uint8_t, TTY_IN_SIZE> in{};
    uint32_t fill = 0;
    long console_deadline = 0;
    long now = 0;
    fd_watch* pass_watch = nullptr;  // the sets of the running pass

    ttypanel_ctx() = default;
    ttypanel_ctx(const ttypanel_ctx&) = delete;
    ttypanel_ctx& operator=(const ttypanel_ctx&) = delete;
    ~ttypanel_ctx();
};

enum : long { TTY_IDLE_S = 15, TTY_LONG_GRACE_S = 120 };

int ttypanel_main();
// Runs the loop on the console until the mode ends.
void ttypanel_loop(int console);
// Loop set-up on a fresh record: the console, its deadline, all slots free.
void ttypanel_begin(ttypanel_ctx& c, int console);
// One pass of the loop: 0 go on, 1 the mode ends.
int ttypanel_pass(ttypanel_ctx& c);
// Handles the complete records at the front of the input buffer and keeps
// the incomplete rest: 0, or -1 when a header's total_len cannot frame a
// record (the loop ends).
int ttypanel_take_input(ttypanel_ctx& c);
// One complete received record lying whole in memory.
void ttypanel_handle_record(ttypanel_ctx& c, std::span<const uint8_t> record);
// Appends a header at tail; the payload already lies at tail + 24.
void ttypanel_queue_record(ttypanel_ctx& c, uint32_t session_id, int32_t seq, const char* tag, uint32_t payload_len);
// The web server's port from the process listing, or -1.
int ttypanel_httpd_port();
// The port from one listing text (the lines of "ps"), or -1.
int ttypanel_port_from_listing(const char* listing, size_t len);
