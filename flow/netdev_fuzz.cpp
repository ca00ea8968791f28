// /proc/net/dev text of any shape: the parser finds a line or none and
// never reads past the text.  The history image decoder takes any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "flow/daemon.h"
#include "flow/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    uint64_t rx = 0, tx = 0;
    for (std::string_view name : {"usb0", "lo", "eth0.2", ""}) flow_netdev_parse(text, name, rx, tx);

    flow_record r = flow_record_decode(std::span<const uint8_t>(data, size));
    flow_value total = flow_get_all(r, 0);
    if (total.bytes >= FLOW_GIB) std::abort();
    return 0;
}
