// Modem and serial helpers of the platform.
#pragma once

// Settings-key names of one modem, read by word index.  Words used by the
// programs: 7 volatile identity text, 10/11 volatile signal level,
// 18 volatile network text, 28 29 32 persistent dial texts and 35 36 39
// their twins.
enum { MODEM_KEYS_WORDS = 64 };  // room for the WAN supervisor's words 50-53
struct modem_keys {
    const char* word[MODEM_KEYS_WORDS];
};
// Record of modem `index` (0 or 1); owned by the library.
const char* const* at_wmstring(int index);

// The control (AT) device of modem `index`: 0 when the device named by the
// volatile key of word 4 exists, -1 while the volatile key
// modem<index+1>_loading is "1" (the driver is still loading), -2 when the
// modem is not detected.
int get3GControlDevice(int index);
// Unloads the modem drivers (rmmod of the USB serial drivers; recorded under
// a private root).
void rmmod_3GControlDevice(void);

// Serial line codes of stored settings.
int serial_baud_from_code(int code);    // 4..9 = 2400..57600, else 115200
int serial_databits_from_code(int code);  // 2,3,4 = 7,6,5, else 8
int serial_stopbits_from_code(int code);  // 2 = 2, else 1
int serial_parity_from_code(int code);    // 2 = 1 (odd), 3 = 2 (even), else 0
int serial_flow_from_code(int code);      // 2 = 1 (hardware), 3 = 2 (software), else 0

// Sets up the line of an open tty: baud in bit/s; flow 0 none, 1 RTS/CTS,
// 2 XON/XOFF; parity 0 none, 1 odd, 2 even; data bits 5..8; stop bits 1..2.
// Raw mode.  0, or -1 with errno.
int at_setup_tty(int fd, int baud, int flow, int parity, int databits, int stopbits, int last);

// The line settings at_setup_tty applies, made on a termios record the
// caller read from the tty: raw mode, CLOCAL|CREAD, VMIN 1.  0, or -1 with
// errno EINVAL for a value outside the ranges above.
struct termios;
int at_make_termios(struct termios* tio, int baud, int flow, int parity, int databits, int stopbits);
