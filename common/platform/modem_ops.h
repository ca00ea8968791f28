// Modem operations reached through the modem's AT port, and the lock that
// shares that port between its users.
//
// at_opfunc_get(index) gives the operation table of modem index 0 or 1.
// Word AT_OP_GENERIC of the table is the generic operation
//     int op(int fd, int cmd, void* arg, int flags)
// run on an AT port the caller opened and set up; cmd AT_CMD_SEND_SMS with
// an sms_request sends a text SMS and returns 0 once the modem confirmed it.
#pragma once
#include <cstdint>

enum { AT_OPS_WORDS = 32, AT_OP_GENERIC = 27, AT_CMD_SEND_SMS = 5 };

using at_op_fn = int (*)(int fd, int cmd, void* arg, int flags);

struct at_ops {
    at_op_fn word[AT_OPS_WORDS];
};

// The SMS of AT_CMD_SEND_SMS, in the device's byte order (280 bytes).
struct sms_request {
    char phone[16];    // NUL-terminated, at most 15 characters
    uint16_t length;   // length of text
    char text[256];    // NUL-terminated, at most 255 characters
    uint8_t pad[2];
    uint32_t zero;     // 0
};
static_assert(sizeof(sms_request) == 280, "sms_request layout");

// Operation table of modem `index` (0/1); nullptr for another index.
const at_ops* at_opfunc_get(int index);
// Test hook: replace the table of modem `index` (nullptr restores the
// built-in one).
void at_opfunc_set_for_tests(int index, const at_ops* ops);

// Takes and releases the lock of an AT port device (exclusive flock on a
// lock file /tmp/.atlock_<device name>).  Waits while another
// process holds it.  0, or -1.
int at_actlock(const char* port);
int at_actunlock(const char* port);

// True when a text is a phone number the modem may be given: an optional
// leading '+' and digits, 15 characters at most.
bool sms_phone_ok(const char* phone);
// True when a text may stand in an SMS body sent in text mode: no CR, no
// '"', no Ctrl-Z (end of message) and no ESC (abort).
bool sms_text_ok(const char* text);
