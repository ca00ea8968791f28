// RABuffer: a linear byte buffer with a read and a write offset.  Nothing
// wraps and nothing is compacted on its own; users reset it after each whole
// message.  While the data stays below the size the bytes after the write
// offset are zero, so the unread text is NUL-terminated.
// Every operation returns 0, or -1 and changes nothing.
#pragma once
#include <cstddef>
#include <cstdint>

struct RABuffer {
    uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t read = 0;   // first unread byte
    int32_t write = 0;  // where the next byte goes

    RABuffer() = default;
    RABuffer(const RABuffer&) = delete;
    RABuffer& operator=(const RABuffer&) = delete;
    ~RABuffer();
};

int createRABuffer(RABuffer* b, int32_t size);
int destroyRABuffer(RABuffer* b);
int resetRAbuffer(RABuffer* b);
uint8_t* getRABufferReadPointer(RABuffer* b);
uint8_t* getRABufferWritePointer(RABuffer* b);
int32_t getRABufferReadLen(const RABuffer* b);
// n may be negative; the bound is the size, not the other offset.
int moveRABufferReadPointer(RABuffer* b, int32_t n);
int moveRABufferWritePointer(RABuffer* b, int32_t n);
int clearRABufferReadPointer(RABuffer* b);
int clearRABufferWritePointer(RABuffer* b);
int writeRABuffer(RABuffer* b, const void* bytes, int32_t n);
// Shifts the unread bytes by n (towards the end for n > 0) and both offsets with them.
int memmoveRABuffer(RABuffer* b, int32_t n);
// Puts the n-byte block in front of the unread bytes; afterwards read offset 0.
int joinContentBeforeBABuffer(const void* block, int32_t n, RABuffer* b);
