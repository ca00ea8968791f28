// Test kit for the router programs: everything below, by concern.
//   io.h          reading, draining and waiting on descriptors; bytes
//   root.h        private roots: ScopedRoot (in-process unit tests) and
//                 PrivateRoot (seeded stores, stand-ins, waits for log lines,
//                 commands and files)
//   pty.h         a pseudo-terminal as a serial port
//   net.h         loopback TCP and UDP peers
//   program.h     program binaries under a private root
//   transcript.h  byte-protocol cases replayed from files
// All waits poll with a deadline; a deadline of several seconds is right on a
// loaded machine.
#pragma once

#include "tests/support/io.h"
#include "tests/support/net.h"
#include "tests/support/program.h"
#include "tests/support/pty.h"
#include "tests/support/root.h"
