/*
 * Creates, resets and compacts a buffer whose unread bytes lie between two indexes.
 */
#include "cryptgate/buf.h"

#include <cstring>
#include <new>

enc_buf* enc_buf_alloc()
{
    enc_buf* b = new (std::nothrow) enc_buf;
    if (b) enc_buf_reset(b);
    return b;
}

void enc_buf_free(enc_buf* b) { delete b; }

void enc_buf_reset(enc_buf* b)
{
    b->capacity = ENC_BUF_SIZE;
    b->read = 0;
    b->write = 0;
    b->data_ptr = b->data.data();
}

void enc_buf_compact(enc_buf* b)
{
    if (b->write > b->read) {
        if (b->read > 0) {
            // memmove because the two ranges may overlap: read 5, write 12 moves seven bytes and
            // leaves write at 7.
            std::memmove(b->data.data(), b->data.data() + b->read, static_cast<size_t>(b->write - b->read));
            b->write -= b->read;
        }
    } else {
        b->write = 0;
    }
    b->read = 0;
}
