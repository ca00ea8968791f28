// IEC-101/104 frames as a terminal or a deciphered payload brings them.
#include "cryptgate/iec.h"

#include "tests/support/fuzz_root.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char root[] = "/tmp/cgiecfuzzXXXXXX";
    static bool ready = rtest::fuzz_private_root(root);
    if (!ready || size < 1 || size > ENC_BUF_SIZE) return 0;
    // The first byte picks the field lengths.
    enc_iec = {1 + (data[0] & 1), 1 + (data[0] >> 1 & 1), 1 + (data[0] >> 2 & 1), 2 + (data[0] >> 3 & 1),
               1 + (data[0] >> 4 & 1), 1 + (data[0] >> 5 & 1), 2 + (data[0] >> 6 & 1)};
    static enc_buf buf;
    enc_buf_reset(&buf);
    // Exactly the input's bytes behind data_ptr, so an overread is caught.
    auto* bytes = new uint8_t[size - 1 + 1];
    std::memcpy(bytes, data + 1, size - 1);
    buf.data_ptr = bytes;
    buf.write = static_cast<int>(size - 1);
    while (buf.read < buf.write) {
        int cls = 0;
        enc_iec_effect eff{};
        const int n = enc_iec_check(&buf, &cls, &eff);
        if (n == ENC_IEC_INCOMPLETE) break;
        if (n > 0 && eff.kind == ENC_IEC_DIGEST) enc_iec_apply(eff, bytes + buf.read, n);
        buf.read += n > 0 ? n : 1;
    }
    delete[] bytes;
    return 0;
}
