// The select loop of one instance run: one pass.
#pragma once
#include <cstdint>

#include "core/instance.h"

// One pass of the loop: 0 to go on, -1 when the run must end.
int dtu_loop_pass(dtu_instance& in);
// Accepts one connection of the TCP server into the first free slot;
// -1 when the accept failed (the run ends).
int dtu_server_accept(int listen_fd, dtu_instance& in = dtu_self());
// Reads the link once into the loop's buffer and hands the data on; closes
// the link on end of stream or a read error.  The bytes read, 0 at the end
// of a stream, -1 when nothing was read.
int dtu_link_read(dtu_link& l, uint8_t* buf);
// Reads of one TCP link in one pass at most, while each fills the buffer.
enum { DTU_NET_READS_PER_PASS = 16 };
