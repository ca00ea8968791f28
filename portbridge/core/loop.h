// The select loop of one instance run: one pass.
#pragma once
#include <cstdint>

#include "core/instance.h"

// One pass of the loop: 0 to go on, -1 when the run must end.
int dtu_loop_pass(dtu_instance& in);
// Accepts one connection of the TCP server into the first free slot;
// -1 when the accept failed (the run ends).
int dtu_server_accept(int listen_fd, dtu_instance& in = dtu_self());
// Reads the link once from the loop's buffer and hands the data on; closes
// the link on end of stream or a read error.
void dtu_link_read(dtu_link& l, uint8_t* buf);
