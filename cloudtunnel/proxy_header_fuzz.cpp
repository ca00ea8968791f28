// The message header parser and the payload parsers over arbitrary bytes, as
// a receive buffer filled to its last byte (no NUL after the message).
#include "cloudtunnel/proxy_msg.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > RA_BUFFER_SIZE)
        return 0;
    RABuffer rx;
    if (createRABuffer(&rx, static_cast<int32_t>(size)) != 0 || writeRABuffer(&rx, data, static_cast<int32_t>(size)) != 0)
        return 0;
    ProxyProtocolHeader h{};
    if (getRemoteAccessProtocolHeader(&rx, &h) == 0) {
        if (h.header_len <= 0 || h.header_len > static_cast<int32_t>(size) || h.msg_id[63] || h.token[63])
            __builtin_trap();
        if (moveRABufferReadPointer(&rx, h.header_len) != 0)
            __builtin_trap();
        const char* p = reinterpret_cast<const char*>(getRABufferReadPointer(&rx));
        size_t n = static_cast<size_t>(getRABufferReadLen(&rx));
        int32_t code;
        VerifyAccountRequest va{};
        NewSessionRequest ns{};
        if (n > 0) {
            parseProxyProtocolHandShakeResponse(p, n, &code);
            if (parseProxyProtocolVerifyAccount(p, n, &va) == 0 && (va.username[255] || va.password[255]))
                __builtin_trap();
            parseProxyProtocolNewSessionPayload(p, n, &ns);
        }
    }
    return 0;
}
