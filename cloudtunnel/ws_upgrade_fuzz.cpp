// The server's answer to the websocket upgrade, as it comes off the wire.
#include "cloudtunnel/ws_upgrade.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    int r = ws_upgrade_response_check(text, size, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    if (r > 0 && (size_t(r) > size || r < 4 || memcmp(text + r - 4, "\r\n\r\n", 4) != 0)) __builtin_trap();
    if (r < -1) __builtin_trap();
    return 0;
}
