// The IEC-101 parameter table: 47 rows read and written by the parameter
// service.  Values are little-endian; texts are answered with their NUL and
// taken up to their first NUL; floats are IEEE single precision.
#pragma once
#include "services/svc_host.h"

enum { PARAM_ROWS = 47 };

// Value forms of the rows (the type code copied into every reply item).
enum : uint8_t {
    PARAM_U8 = 0x20,
    PARAM_U16 = 0x2d,
    PARAM_U32 = 0x23,
    PARAM_IPV4 = 0x25,
    PARAM_FLOAT = 0x26,
    PARAM_DECIMAL = 0x27,
    PARAM_TEXT = 0x04,
};

extern const tag_entry param_table[PARAM_ROWS];

// The redial count of the reboot-count row, from and to dtu_cli_tmot, in
// 32-bit unsigned arithmetic: I, T, W the redial interval, times and wait.
uint32_t param_reboot_count(uint32_t tmot, uint32_t i, uint32_t t, uint32_t w);
uint32_t param_reboot_tmot(uint32_t count, uint32_t i, uint32_t t, uint32_t w);
