/*
 * Manages a heap block with two offsets into it. Writes append at the write offset; a reader takes
 * the pointer and length, then moves the read offset on itself. Room is counted from the write
 * offset to the size, so bytes already read keep taking space until a reset or a shift towards the
 * front. Putting a block ahead of the unread bytes builds on that shift.
 */
#include "cloudtunnel/ra_buffer.h"

#include <cstdlib>
#include <cstring>

RABuffer::~RABuffer() { destroyRABuffer(this); }

int createRABuffer(RABuffer* b, int32_t size)
{
    if (!b || size <= 0)
        return -1;
    // Allocated before the old block is freed, so a failed calloc leaves the buffer as it was.
    auto* d = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(size)));
    if (!d)
        return -1;
    free(b->data);
    b->data = d;
    b->size = size;
    b->read = b->write = 0;
    return 0;
}

int destroyRABuffer(RABuffer* b)
{
    if (!b)
        return -1;
    free(b->data);
    b->data = nullptr;
    b->size = b->read = b->write = 0;
    return 0;
}

int resetRAbuffer(RABuffer* b)
{
    if (!b)
        return -1;
    b->read = b->write = 0;
    if (b->data)
        memset(b->data, 0, static_cast<size_t>(b->size));
    return 0;
}

uint8_t* getRABufferReadPointer(RABuffer* b) { return b->data + b->read; }
uint8_t* getRABufferWritePointer(RABuffer* b) { return b->data + b->write; }
int32_t getRABufferReadLen(const RABuffer* b) { return b->write - b->read; }

// Offsets are checked in 64 bits: n comes from lengths that may be large.
static int move_offset(const RABuffer* b, int32_t* off, int32_t n)
{
    int64_t to = int64_t{*off} + n;
    // Only the end that n heads for is checked: with size 10 and read 2, n = 9 gives 11 and n = -3
    // gives -1, both refused.
    if (n > 0 ? to > b->size : to < 0)
        return -1;
    *off = static_cast<int32_t>(to);
    return 0;
}

int moveRABufferReadPointer(RABuffer* b, int32_t n) { return b ? move_offset(b, &b->read, n) : -1; }
int moveRABufferWritePointer(RABuffer* b, int32_t n) { return b ? move_offset(b, &b->write, n) : -1; }

int clearRABufferReadPointer(RABuffer* b)
{
    if (!b)
        return -1;
    b->read = 0;
    return 0;
}

int clearRABufferWritePointer(RABuffer* b)
{
    if (!b)
        return -1;
    b->write = 0;
    return 0;
}

int writeRABuffer(RABuffer* b, const void* bytes, int32_t n)
{
    if (!b || n < 0 || (n > 0 && !bytes) || int64_t{b->write} + n > b->size)
        return -1;
    if (n > 0)
        memcpy(b->data + b->write, bytes, static_cast<size_t>(n));
    b->write += n;
    return 0;
}

int memmoveRABuffer(RABuffer* b, int32_t n)
{
    if (!b)
        return -1;
    // Widened before negating, because the negative of the smallest int32_t does not fit in 32
    // bits.
    if (n > 0 ? int64_t{b->write} + n > b->size : int64_t{b->read} < -int64_t{n})
        return -1;
    int32_t len = b->write - b->read;
    if (len > 0)
        memmove(b->data + b->read + n, b->data + b->read, static_cast<size_t>(len));
    b->read += n;
    b->write += n;
    return 0;
}

int joinContentBeforeBABuffer(const void* block, int32_t n, RABuffer* b)
{
    if (!b || n < 0 || (n > 0 && !block) || int64_t{b->write} + n > b->size)
        return -1;
    int32_t unread = getRABufferReadLen(b);
    // A read offset moved past the write offset gives a negative length, which would turn into a
    // huge size_t in the memmove below.
    if (unread < 0)
        return -1;
    if (memmoveRABuffer(b, n) != 0)
        return -1;
    // The unread bytes now start at read + n; bring them to offset n.
    if (b->read != n)
        memmove(b->data + n, b->data + b->read, static_cast<size_t>(unread));
    memcpy(b->data, block, static_cast<size_t>(n));
    b->read = 0;
    b->write = n + unread;
    // The two moves can leave copies of unread bytes behind the new write offset; zeroing the tail
    // ends the text there.
    if (b->write < b->size)
        memset(b->data + b->write, 0, static_cast<size_t>(b->size - b->write));
    return 0;
}
