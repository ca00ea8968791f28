// FT1.2 frames from the serial port, cut into records of any size.
#include "protocols/conv101_fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return conv101_fuzz::run(data, size, CONV101_serial_recv);
}
