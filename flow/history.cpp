/*
 * Converts the history record to and from its fixed byte image, adds up a SIM's period total, and
 * reads or writes the image as a file. Decoding does not judge what it read, so a caller checks
 * the ring indexes with flow_record_valid before using them to reach an entry. The file functions
 * move plain bytes and know nothing of the layout; a short read is reported by its count.
 */
#include "flow/history.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// Bytes beyond the end of the input are left out and so count as zero, which lets a short or empty
// file decode without reading out of bounds.
uint32_t get32(std::span<const uint8_t> in, size_t off)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        if (off + i < in.size()) v |= static_cast<uint32_t>(in[off + i]) << (8 * i);
    return v;
}

// Files are created readable by the web interface but writable only by us.
constexpr mode_t kFileMode = 0644;

// Reading uses this too, so a first read creates the file and then finds it empty.
int open_history(const char* path)
{
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_SYNC | O_CLOEXEC, kFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
}  // namespace

// The result refers into the entry, so callers assign through it; any `sim` other than 0 selects
// SIM 2.
flow_word& flow_sent_word(flow_day_entry& e, int sim) { return sim == 0 ? e.s1_sent : e.s2_sent; }
flow_word& flow_recv_word(flow_day_entry& e, int sim) { return sim == 0 ? e.s1_recv : e.s2_recv; }

// Index 0 is refused because days[0] holds the folded days and is no ring entry. An empty file
// decodes to 0 and 0, fails here, and makes flow_start begin a new record.
bool flow_record_valid(const flow_record& r)
{
    return r.first >= 1 && r.first <= FLOW_RING_DAYS && r.current >= 1 &&
           r.current <= FLOW_RING_DAYS;
}

// The two indexes and 42 entries fill the image exactly: 8 + 42 * 20 = 848. Writing field by field
// keeps the format independent of the host's byte order and padding.
void flow_record_encode(const flow_record& r, std::span<uint8_t, FLOW_RECORD_SIZE> out)
{
    uint8_t* p = out.data();
    put32(p, r.first);
    put32(p + 4, r.current);
    p += 8;
    for (const auto& d : r.days) {
        put32(p, d.time);
        put32(p + 4, d.s1_sent);
        put32(p + 8, d.s1_recv);
        put32(p + 12, d.s2_sent);
        put32(p + 16, d.s2_recv);
        p += 20;
    }
}

flow_record flow_record_decode(std::span<const uint8_t> in)
{
    flow_record r;
    r.first = get32(in, 0);
    r.current = get32(in, 4);
    size_t off = 8;
    for (auto& d : r.days) {
        d.time = get32(in, off);
        d.s1_sent = get32(in, off + 4);
        d.s1_recv = get32(in, off + 8);
        d.s2_sent = get32(in, off + 12);
        d.s2_recv = get32(in, off + 16);
        off += 20;
    }
    return r;
}

flow_value flow_get_all(const flow_record& r, int sim)
{
    flow_value sent, recv, v;
    flow_record rec = r;  // the word accessors take a mutable entry
    // With bad indexes the walk is skipped, as it could leave the array; the total is then days[0]
    // alone.
    if (flow_record_valid(r)) {
        uint32_t i = r.first;
        for (int n = 0; n < FLOW_RING_DAYS; ++n) {
            flow_tran(flow_sent_word(rec.days[i], sim), v);
            flow_add(sent, v, sent);
            flow_tran(flow_recv_word(rec.days[i], sim), v);
            flow_add(recv, v, recv);
            // Tested after adding, so today's entry is included. With first 40 and current 2 the
            // walk takes 40, 41, 1, 2.
            if (i == r.current) break;
            i = i == FLOW_RING_DAYS ? 1 : i + 1;
        }
    }
    flow_tran(flow_sent_word(rec.days[0], sim), v);
    flow_add(sent, v, sent);
    flow_tran(flow_recv_word(rec.days[0], sim), v);
    flow_add(recv, v, recv);
    flow_value total;
    flow_add(sent, recv, total);
    return total;
}

// Returns the bytes read, 0 for a new file, or -1. The rest of the buffer is left as it was, so
// callers that decode all of it zero it first.
int flow_edisk_read(const char* path, uint8_t* buffer, int size)
{
    int fd = open_history(path);
    if (fd < 0) return -1;
    int got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    ::close(fd);
    return got;
}

int flow_edisk_write(const char* path, const uint8_t* data, int length)
{
    int fd = open_history(path);
    if (fd < 0) return -1;
    int put = 0;
    while (put < length) {
        // The offset follows the bytes already written, so a partial write resumes where it
        // stopped. The file is not truncated, which suits an image of constant size.
        ssize_t n = ::pwrite(fd, data + put, static_cast<size_t>(length - put), put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        put += static_cast<int>(n);
    }
    // A failed sync counts as a failed write even though every byte was accepted.
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? put : -1;
}
