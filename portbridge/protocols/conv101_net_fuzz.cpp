// APDUs from the network, cut into reads of any size.
#include "protocols/conv101_fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return conv101_fuzz::run(data, size, CONV101_net_recv);
}
