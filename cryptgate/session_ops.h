// Session operations of the two sides and the receive handlers of the
// master-station, management-tool and terminal channels.
#pragma once
#include "cryptgate/gateway.h"
#include "cryptgate/session.h"

extern const enc_sess_ops enc_up_sess_ops;
extern const enc_sess_ops enc_dw_sess_ops;

int enc_session_alloc(enc_port* port);
int enc_session_free(enc_port* port);
int enc_session_keep(enc_port* port);
void enc_mng_timeout(void* session);
// A connection accepted by the uplink server: its peer has the inactivity
// limit, from now, to log in.
void enc_session_accepted(enc_port* port);

int enc_sta_rx(enc_side* side, enc_port* port, enc_buf* rx);
int enc_dev_rx(enc_side* side, enc_port* port, enc_buf* rx);
// mode 1: called by the station handler; mode 2: by the terminal handler
// (moves the read index and arms the timer itself).
int enc_mng_rx(enc_side* side, enc_port* port, enc_buf* rx, int mode);

// Rewrites /tmp/.enc_st when its content has changed.
void enc_status_file();
// The file was removed (start of a run): the next call writes it.
void enc_status_file_forget();
