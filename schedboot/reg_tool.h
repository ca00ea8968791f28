// The register tool of schedboot: "schedboot x REG" reads one register of
// the clock, "schedboot x REG VALUE" writes one (the first argument is not
// looked at).
#pragma once
#include <cstdint>

struct reg_args {
    bool read;
    uint8_t reg, value;
};

// Arguments (argc counts the program's name; the first argument is not
// looked at): 3 reads register argv[2], 4 writes argv[3] into it; numbers by
// atoi's rule, kept as their low 8 bits as the register record holds them.
// False for any other count.
bool parse_reg_args(int argc, const char* const* argv, reg_args* out);

// Prints "reg %d, value %d", opens the clock, issues the read (then prints
// "get data 0x%x" with the record's first byte) or the write, and closes it:
// close()'s result, or -1 when the clock cannot be opened.
int schedboot_reg_access(bool read, uint8_t reg, uint8_t value);
