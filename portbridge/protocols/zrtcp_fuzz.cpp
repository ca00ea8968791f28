// ZRTCP_net_recv (also RWZRTCP's): unstuffing of any byte stream cut anywhere.
#include "protocols/zrtcp.h"
#include "protocols/zrtcp_fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    zrfuzz::session s(&ZRTCP_ops, true, (data[0] & 2) != 0);
    s.feed(data + 2, size - 2, data[1]);
    return 0;
}
