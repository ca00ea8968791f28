// The local position service on /tmp/dodtu: the listener, the 20 client
// slots and the messages of the other programs.
#pragma once
#include "gnssd/gnssd.h"

// Removes the socket file, creates, binds (mode 0600) and listens; the
// listener or -1 ("socket err", "bind err", "listen err").
int dodtu_listen();
// Accepts one connection into the first free slot ("client full" when none);
// -1 when accept failed.
int dodtu_accept(gnss_daemon* d);
// Reads from a readable slot and handles every complete message.
void dodtu_serve(gnss_daemon* d, int slot);
// True while the slot holds an RTCM message that waits for the caster to
// take the last frame whole: the loop does not read the slot meanwhile.
bool dodtu_blocked(const gnss_daemon* d, const dodtu_slot* slot);
// Handles the messages that waited in the slots once nothing holds them.
void dodtu_resume(gnss_daemon* d);
// Closes the slots and the listener and removes the socket file.
void dodtu_close_all(gnss_daemon* d);

// Length of the first complete message in buf[0, have): a GPS_MSG_RTCM
// message is its type and its frame (payload length + 6 bytes), any other
// message is everything the buffer holds.  0 when the message is not
// complete yet.
int dodtu_message_len(const uint8_t* buf, int have);
// Handles one complete message; 1 when the slot must be closed.
int dodtu_handle(gnss_daemon* d, const uint8_t* msg, int len);
// Takes the bytes of one read into a slot's buffer and handles every
// complete message; 1 when the slot must be closed.  While the slot waits
// for the caster, bytes beyond what its buffer holds are not taken.
int dodtu_take(gnss_daemon* d, dodtu_slot* slot, const uint8_t* data, int len);
// Handles every complete message held in the slot's buffer and keeps the
// start of an unfinished one (and every message from an RTCM frame that
// must wait for the caster on); 1 when the slot must be closed.
int dodtu_process(gnss_daemon* d, dodtu_slot* slot);
